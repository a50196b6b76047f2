#pragma once

#include <QtGlobal>

namespace vettra {

// What Vettra's own taskbar entry does with what the window system tells it. The entry is a
// window kept minimized; the user picking it in the taskbar or the window switcher brings it up
// (it becomes the active window), which opens the panel and minimizes the entry again.
//
// The window system's answers are not trusted to mean more than they say: xdg-shell has no
// minimized state, so on Wayland the entry never learns that it is minimized, and some
// compositors ignore the request, or focus the window right back. So only an activation counts,
// and not every one:
//  - the focus a compositor gives a window as it first maps it is not the user's pick;
//  - focus that falls back to the entry from another Vettra window (the panel closing) is not;
//  - an activation that answers the entry's own minimize request at once means the compositor
//    keeps the window up: the entry stops asking (no request loop) and stays up;
//  - focus that comes back sooner than anyone could pick the entry again is the compositor's
//    (with or without a deactivation between).
// Times are milliseconds on any monotonic clock.
class TaskbarEntryState {
public:
    // How soon after a minimize request an activation is taken as the compositor's answer to it,
    // and how soon after the entry is shown one is taken as the focus of a window just mapped.
    static constexpr qint64 answerMs = 500;

    struct Action {
        bool minimize = false;  // ask the window system to minimize the entry
        bool openPanel = false; // the user picked the entry
        bool operator==(const Action&) const = default;
    };

    // The entry was just shown (minimized, as far as Vettra can ask). mapsActive: whether the
    // window system may map it as an ordinary window and focus it before it minimizes it
    // (Wayland); an X window manager maps a window asked for minimized as an icon.
    void shown(qint64 now, bool mapsActive);
    // The entry became the active window; fromOwnWindow when the focus came straight from
    // another window of Vettra's.
    Action activated(qint64 now, bool fromOwnWindow);
    void deactivated(qint64 now);

    // Whether the compositor was seen to keep the entry up against a minimize request.
    bool isMinimizeRefused() const { return refused; }

private:
    qint64 shownAt = 0;
    qint64 requestedAt = 0;
    qint64 lastActivationAt = 0;
    bool hasActivated = false;
    bool fresh = false; // shown, and the compositor may still give it a new window's focus
    bool awaitingAnswer = false;
    bool refused = false;
};

} // namespace vettra
