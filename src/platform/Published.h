#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vettra {

// Ends a subscription when it is cancelled, reassigned or destroyed. Safe to outlive the value it
// subscribed to.
class Cancellable {
public:
    Cancellable() = default;
    explicit Cancellable(std::function<void()> cancel)
        : onCancel(std::move(cancel)) {}
    Cancellable(const Cancellable&) = delete;
    Cancellable& operator=(const Cancellable&) = delete;
    Cancellable(Cancellable&& other) noexcept
        : onCancel(std::exchange(other.onCancel, {})) {}
    Cancellable& operator=(Cancellable&& other) noexcept {
        if (this != &other) {
            cancel();
            onCancel = std::exchange(other.onCancel, {});
        }
        return *this;
    }
    ~Cancellable() { cancel(); }

    void cancel() {
        if (auto f = std::exchange(onCancel, {}))
            f();
    }
    bool isActive() const { return static_cast<bool>(onCancel); }

private:
    std::function<void()> onCancel;
};

// An observable value confined to the main thread. A new subscriber gets the current value at
// once; every assignment notifies every subscriber, also one that does not change the value.
template <typename T> class Published {
public:
    using Observer = std::function<void(const T&)>;

    Published()
        : state(std::make_shared<State>()) {}
    explicit Published(T initial)
        : state(std::make_shared<State>()) {
        state->value = std::move(initial);
    }
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& value() const { return state->value; }
    operator const T&() const { return state->value; }

    void set(T newValue) {
        state->value = std::move(newValue);
        // Observers may subscribe or cancel while being told; tell the ones present now.
        const auto snapshot = state->observers;
        for (const auto& entry : snapshot) {
            if (entry.alive && *entry.alive)
                entry.observer(state->value);
        }
    }
    Published& operator=(T newValue) {
        set(std::move(newValue));
        return *this;
    }

    // Delivers synchronously: the current value now, then each assignment as it happens.
    [[nodiscard]] Cancellable subscribe(Observer observer) const {
        auto alive = std::make_shared<bool>(true);
        const std::uint64_t id = ++state->nextId;
        state->observers.push_back(Entry{id, alive, observer});
        std::weak_ptr<State> weak = state;
        Cancellable handle([weak, id, alive] {
            *alive = false;
            if (auto s = weak.lock())
                std::erase_if(s->observers, [id](const Entry& e) { return e.id == id; });
        });
        observer(state->value);
        return handle;
    }

    // Delivers on a later turn of the main event loop, in publication order: first the value
    // held at the moment of subscribing, then every assigned value. Nothing is delivered once the
    // handle has been cancelled.
    [[nodiscard]] Cancellable subscribeOnMainLoop(Observer observer) const {
        auto alive = std::make_shared<bool>(true);
        auto deliver = [alive, observer](const T& v) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [alive, observer, v] {
                    if (*alive)
                        observer(v);
                },
                Qt::QueuedConnection);
        };
        auto inner = subscribe(deliver);
        auto holder = std::make_shared<Cancellable>(std::move(inner));
        return Cancellable([alive, holder] {
            *alive = false;
            holder->cancel();
        });
    }

    std::size_t subscriberCount() const { return state->observers.size(); }

private:
    struct Entry {
        std::uint64_t id;
        std::shared_ptr<bool> alive;
        Observer observer;
    };
    struct State {
        T value{};
        std::uint64_t nextId = 0;
        std::vector<Entry> observers;
    };
    std::shared_ptr<State> state;
};

} // namespace vettra
