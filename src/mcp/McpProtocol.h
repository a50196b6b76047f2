#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace vettra::mcp {

// The protocol revisions the server speaks, newest first: a client asking for one of them gets
// it, any other request gets the newest.
inline const QStringList protocolRevisions{QStringLiteral("2025-11-25"),
                                           QStringLiteral("2025-06-18")};

// The longest message read, in bytes, newline excluded; a longer one is answered with an error
// and skipped whole.
constexpr qsizetype maxMessageBytes = 1024 * 1024;

// JSON-RPC's error codes.
enum ErrorCode {
    ParseError = -32700,
    InvalidRequest = -32600,
    MethodNotFound = -32601,
    InvalidParams = -32602,
    InternalError = -32603,
};

struct Tool {
    QString name;
    QString title;
    QString description;
    QJsonObject inputSchema;
    QJsonObject outputSchema;
    bool readOnly = true;
    bool destructive = false;
    bool idempotent = true;
};

// What a tool call answers: its structured record, and whether the tool failed at its task.
struct ToolResult {
    QJsonObject structured;
    bool isError = false;
};

// Arguments a tool refused before doing anything: the reason, as the error's message.
struct BadArguments {
    QString message;
};

// The tools a session offers.
class ToolBox {
public:
    virtual ~ToolBox() = default;
    virtual QList<Tool> tools() const = 0;
    // Runs the tool of that name (one of tools()); arguments is an object, perhaps empty.
    virtual ToolResult call(const QString& name, const QJsonObject& arguments,
                            std::optional<BadArguments>& refused) = 0;
};

// One client's session: a message in, the reply out. Never throws, whatever the input.
class Session {
public:
    Session(ToolBox& toolBox, QString serverVersion);

    // One message without its newline; the reply line (no newline), empty when none is due.
    QByteArray handle(const QByteArray& message);

    // The reply to a message longer than maxMessageBytes.
    static QByteArray oversizeReply();

    // The revision agreed at initialize; empty before.
    const QString& revision() const { return agreed; }

private:
    QJsonObject dispatch(const QString& method, const QJsonValue& params, QJsonObject& error);
    QJsonObject initialize(const QJsonValue& params, QJsonObject& error);
    QJsonObject listTools() const;
    QJsonObject callTool(const QJsonValue& params, QJsonObject& error);

    ToolBox& tools;
    QString version;
    QString agreed;
};

} // namespace vettra::mcp
