#pragma once

#include <QJsonObject>
#include <QString>

namespace vettra::cli {

enum class AgentAnswer {
    Allowed,
    Denied, // by the user, or no answer in time
    NoApp,  // Vettra is not running (or not this user's): nobody could be asked
};

// Asks the running Vettra of this user whether an agent may stop the listener request
// describes; waits for the user's answer (the app gives up after its own time and answers
// Denied).
AgentAnswer askRunningApp(const QJsonObject& request);

// Tells the running Vettra, if there is one, what came of an agent's request, for its panel.
void reportToRunningApp(const QJsonObject& report);

} // namespace vettra::cli
