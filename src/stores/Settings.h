#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>

#include <optional>

namespace vettra {

// How a value of type T is kept in the defaults file, and what counts as one when it is read
// back: a value of any other JSON type reads as none.
template <typename T> struct SettingType;

template <> struct SettingType<bool> {
    using Fallback = bool;
    // A JSON boolean; never a number or a string.
    static std::optional<bool> read(const QVariant& stored);
};

template <> struct SettingType<qint64> {
    using Fallback = qint64;
    // A number with an exact whole value that fits 64 bits.
    static std::optional<qint64> read(const QVariant& stored);
};

template <> struct SettingType<QString> {
    using Fallback = QLatin1StringView;
    // A JSON string, as it is (not trimmed, may be empty).
    static std::optional<QString> read(const QVariant& stored);
};

template <> struct SettingType<QVariantList> {
    // A JSON array, whatever its elements.
    static std::optional<QVariantList> read(const QVariant& stored);
};

template <> struct SettingType<QVariant> {
    // Any JSON value.
    static std::optional<QVariant> read(const QVariant& stored);
};

// A setting that reads as its fallback when the file has no value of its type under its name.
template <typename T> struct SettingKey {
    QLatin1StringView name;
    typename SettingType<T>::Fallback fallback;

    // What a stored value (an invalid QVariant when absent) reads as.
    T from(const QVariant& stored) const {
        return SettingType<T>::read(stored).value_or(T(fallback));
    }
};

// A setting whose absence means something of its own ("not set", "none pinned"), so it has no
// fallback to read as.
template <typename T> struct OptionalSettingKey {
    QLatin1StringView name;

    std::optional<T> from(const QVariant& stored) const { return SettingType<T>::read(stored); }
};

// Every key Vettra keeps in defaults.json, with its type and fallback. The names are those the
// files already hold: renaming one would lose what users have stored under it.
struct Settings {
    // Whether Vettra has an entry in the taskbar and the window switcher.
    static constexpr SettingKey<bool> showInDock{QLatin1StringView("showInDock"), false};
    // Set when the welcome window has been shown once.
    static constexpr SettingKey<bool> didOnboard{QLatin1StringView("didOnboard"), false};
    // Only a stored false turns the global shortcut off.
    static constexpr SettingKey<bool> hotkeyEnabled{QLatin1StringView("hotkeyEnabled"), true};
    // The shortcut's letter, "A" to "Z"; any other text stands for the fallback's key.
    static constexpr SettingKey<QString> hotkeyKey{QLatin1StringView("hotkeyKey"),
                                                   QLatin1StringView("P")};
    // A port's scope as a symbol (true) or as a word (false).
    static constexpr SettingKey<bool> useIconIndicator{QLatin1StringView("useIconIndicator"), true};
    // "tools" to list ports with lsof and ps; otherwise the kernel's socket table where it
    // answers.
    static constexpr OptionalSettingKey<QString> portSource{QLatin1StringView("portSource")};
    // Where the update feed is read; only an https address is fetched.
    static constexpr SettingKey<QString> updateFeedURL{
        QLatin1StringView("updateFeedURL"),
        QLatin1StringView("https://vettra.app/updates/feed.json")};
    // When the last check of the feed succeeded, in seconds since the epoch; absent: never.
    static constexpr OptionalSettingKey<qint64> lastUpdateCheck{
        QLatin1StringView("lastUpdateCheck")};
    // The version the user chose to skip; absent: none.
    static constexpr OptionalSettingKey<QString> skippedVersion{
        QLatin1StringView("skippedVersion")};
    // The donation page; only an http or https address is opened, the fallback otherwise.
    static constexpr SettingKey<QString> supportURL{QLatin1StringView("supportURL"),
                                                    QLatin1StringView("https://ko-fi.com/vettra")};
    // The pinned ports, an array of whole numbers; absent: none pinned. A number outside 1 to
    // 65535 pins nothing, and stays in the array.
    static constexpr OptionalSettingKey<QVariantList> favoritePorts{
        QLatin1StringView("favoritePorts")};
    // Written by Vettra only: a favoritePorts value that was not an array of whole numbers, kept
    // here (then under .2, .3, ...) before a pin replaced it.
    static constexpr OptionalSettingKey<QVariant> favoritePortsUnreadable{
        QLatin1StringView("favoritePorts.unreadable")};

    // What `vettra-cli mcp` may stop for a coding agent: "ask" the user in the running app,
    // "allow" without asking, or "never"; any other value reads as "ask".
    static constexpr SettingKey<QString> agentStops{QLatin1StringView("agentStops"),
                                                    QLatin1StringView("ask")};
    // The SSH destinations whose ports are listed after the local ones, an array of strings;
    // absent: none. A destination that ssh could read as an option is refused where it is used.
    static constexpr OptionalSettingKey<QVariantList> remoteHosts{QLatin1StringView("remoteHosts")};

    // Calls visit with each key above, in that order.
    template <typename Visit> static void forEachKey(Visit&& visit) {
        visit(showInDock);
        visit(didOnboard);
        visit(hotkeyEnabled);
        visit(hotkeyKey);
        visit(useIconIndicator);
        visit(portSource);
        visit(updateFeedURL);
        visit(lastUpdateCheck);
        visit(skippedVersion);
        visit(supportURL);
        visit(favoritePorts);
        visit(favoritePortsUnreadable);
        visit(agentStops);
        visit(remoteHosts);
    }
};

} // namespace vettra
