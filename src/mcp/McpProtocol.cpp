/*
 * Turns one JSON-RPC message into the bytes of its reply, or into nothing when none is due.
 * Session::handle checks the envelope from the outside in (size, JSON, version, method, params,
 * id) and then lets dispatch pick the handler by method name. Handlers report failure by filling
 * the error object passed down to them, and handle sends that in place of the result. The state
 * kept between messages is the agreed revision: initialize sets it, and listing or calling tools
 * is refused until then.
 */
#include "mcp/McpProtocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QStringDecoder>

namespace vettra::mcp {

namespace {

// Never empty, which handle relies on: a non-empty error object is its sign that a method failed.
QJsonObject errorObject(int code, const QString& message) {
    return QJsonObject{{"code", code}, {"message", message}};
}

QByteArray encode(const QJsonObject& reply) {
    return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

QByteArray errorReply(const QJsonValue& id, int code, const QString& message) {
    return encode(
        QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"error", errorObject(code, message)}});
}

bool isUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)decoder.decode(bytes);
    return !decoder.hasError();
}

// An id as the protocol allows it: a string or a whole number (never null).
bool isValidId(const QJsonValue& id) {
    if (id.isString())
        return true;
    if (!id.isDouble())
        return false;
    const double d = id.toDouble();
    // The cast drops the fraction, so 1.5 becomes 1, no longer equals itself and is refused, while
    // 7 or 7.0 passes.
    return d == double(qint64(d));
}

// The hints come from the tool's own record, except openWorldHint, which is the same for every
// tool.
QJsonObject annotations(const Tool& tool) {
    return QJsonObject{{"title", tool.title},
                       {"readOnlyHint", tool.readOnly},
                       {"destructiveHint", tool.destructive},
                       {"idempotentHint", tool.idempotent},
                       {"openWorldHint", false}};
}

} // namespace

// The tool box is held by reference, so it must outlive the session.
Session::Session(ToolBox& toolBox, QString serverVersion)
    : tools(toolBox)
    , version(std::move(serverVersion)) {}

// The id is null because an oversize message is refused before it is parsed, so its id is not
// known.
QByteArray Session::oversizeReply() {
    return errorReply(QJsonValue::Null, InvalidRequest,
                      QStringLiteral("message longer than %1 bytes; skipped").arg(maxMessageBytes));
}

QByteArray Session::handle(const QByteArray& message) {
    if (message.trimmed().isEmpty())
        return {};
    // Measured before any parsing and on the untrimmed bytes: 1048576 bytes still pass, 1048577 do
    // not.
    if (message.size() > maxMessageBytes)
        return oversizeReply();
    if (!isUtf8(message))
        return errorReply(QJsonValue::Null, ParseError, QStringLiteral("message is not UTF-8"));
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(message, &parseError);
    // A lone number or string is JSON, though not a message (this Qt reads only arrays and
    // objects at the top).
    if (parseError.error != QJsonParseError::NoError &&
        QJsonDocument::fromJson('[' + message + ']').isArray())
        return errorReply(QJsonValue::Null, InvalidRequest,
                          QStringLiteral("a message is a JSON object"));
    // Must follow the bracket test above: 42 fails alone but parses as [42] and is an invalid
    // request, whereas a cut-off {"id": fails both ways and ends here.
    if (parseError.error != QJsonParseError::NoError)
        return errorReply(QJsonValue::Null, ParseError,
                          QStringLiteral("malformed JSON: %1").arg(parseError.errorString()));
    if (doc.isArray())
        return errorReply(QJsonValue::Null, InvalidRequest,
                          QStringLiteral("batches are not supported; send one message a line"));
    if (!doc.isObject())
        return errorReply(QJsonValue::Null, InvalidRequest,
                          QStringLiteral("a message is a JSON object"));
    const QJsonObject m = doc.object();
    // Presence is kept apart from the value: a message without an id takes the notification path,
    // while "id": null counts as a request with a bad id.
    const bool hasId = m.contains(u"id");
    const QJsonValue id = m.value(u"id");
    // For errors found before the id itself is judged: an id of 7 is echoed, one of 1.5 or none at
    // all becomes null.
    const QJsonValue replyId = hasId && isValidId(id) ? id : QJsonValue(QJsonValue::Null);
    // Compares type as well as value, so the number 2.0 is refused.
    if (m.value(u"jsonrpc") != QJsonValue(QStringLiteral("2.0")))
        return errorReply(replyId, InvalidRequest, QStringLiteral("jsonrpc must be \"2.0\""));
    const QJsonValue methodValue = m.value(u"method");
    if (!m.contains(u"method")) {
        // A client's answer to a request of ours: the server sends none, so none is awaited.
        if (hasId && (m.contains(u"result") || m.contains(u"error")))
            return {};
        return errorReply(replyId, InvalidRequest, QStringLiteral("a request needs a method"));
    }
    if (!methodValue.isString())
        return errorReply(replyId, InvalidRequest, QStringLiteral("method must be a string"));
    const QString method = methodValue.toString();
    // Leaving params out is fine; an array is not, since the handlers read params by name.
    if (m.contains(u"params") && !m.value(u"params").isObject())
        return errorReply(replyId, InvalidParams, QStringLiteral("params must be an object"));

    if (!hasId) {
        // A notification: nothing is answered. One that names a request's method would run it
        // with nobody to hear the outcome, so it is refused and never run.
        if (method.startsWith(u"notifications/"))
            return {};
        return errorReply(QJsonValue::Null, InvalidRequest,
                          QStringLiteral("the request '%1' needs an id").arg(method));
    }
    // Past this point the id is known to be good and is echoed unchanged.
    if (!isValidId(id))
        return errorReply(QJsonValue::Null, InvalidRequest,
                          QStringLiteral("id must be a string or a whole number"));

    // Stays empty on success. The result could not tell the two apart, because a good ping also
    // returns an empty object.
    QJsonObject error;
    const QJsonObject result = dispatch(method, m.value(u"params"), error);
    if (!error.isEmpty())
        return encode(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"error", error}});
    return encode(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

QJsonObject Session::dispatch(const QString& method, const QJsonValue& params, QJsonObject& error) {
    if (method == u"ping")
        return {};
    if (method == u"initialize")
        return initialize(params, error);
    if (method == u"tools/list" || method == u"tools/call") {
        // Opens as soon as initialize succeeds; a later notifications/initialized is dropped in
        // handle and changes nothing here.
        if (agreed.isEmpty()) {
            error = errorObject(InvalidRequest, QStringLiteral("initialize the session first"));
            return {};
        }
        return method == u"tools/list" ? listTools() : callTool(params, error);
    }
    error = errorObject(MethodNotFound, QStringLiteral("unknown method '%1'").arg(method));
    return {};
}

QJsonObject Session::initialize(const QJsonValue& params, QJsonObject& error) {
    // Missing params turn into an empty object, so they fail the string test below like a missing
    // protocolVersion.
    const QJsonValue requested = params.toObject().value(u"protocolVersion");
    if (!requested.isString()) {
        error = errorObject(InvalidParams, QStringLiteral("initialize needs a protocolVersion"));
        return {};
    }
    const QString wanted = requested.toString();
    // Asking for 2025-06-18 gets just that; an unlisted revision gets 2025-11-25, the first in the
    // list. Either way agreed is no longer empty, which unlocks the tool methods. A repeated
    // initialize replaces it, and a failed one leaves it as it was.
    agreed = protocolRevisions.contains(wanted) ? wanted : protocolRevisions.first();
    return QJsonObject{
        {"protocolVersion", agreed},
        {"capabilities", QJsonObject{{"tools", QJsonObject{{"listChanged", false}}}}},
        {"serverInfo", QJsonObject{{"name", "vettra"}, {"title", "Vettra"}, {"version", version}}},
        {"instructions",
         QStringLiteral("Lists the processes listening on TCP ports and frees a port by stopping "
                        "its listener. Pass the pid and startedAt of an earlier listing to "
                        "free_port so that only that very process is stopped; the person at the "
                        "desk may be asked to allow it.")}};
}

QJsonObject Session::listTools() const {
    QJsonArray list;
    for (const Tool& tool : tools.tools()) {
        QJsonObject t{{"name", tool.name},
                      {"title", tool.title},
                      {"description", tool.description},
                      {"inputSchema", tool.inputSchema},
                      {"annotations", annotations(tool)}};
        // A tool without an output schema has the key left out rather than sent as an empty
        // object.
        if (!tool.outputSchema.isEmpty())
            t.insert("outputSchema", tool.outputSchema);
        list.append(t);
    }
    return QJsonObject{{"tools", list}};
}

QJsonObject Session::callTool(const QJsonValue& params, QJsonObject& error) {
    const QJsonObject p = params.toObject();
    const QJsonValue name = p.value(u"name");
    if (!name.isString()) {
        error = errorObject(InvalidParams, QStringLiteral("tools/call needs a tool name"));
        return {};
    }
    // ToolBox::call expects a name from tools(), so unknown names must be stopped here.
    bool known = false;
    for (const Tool& tool : tools.tools())
        known = known || tool.name == name.toString();
    if (!known) {
        error =
            errorObject(InvalidParams, QStringLiteral("unknown tool '%1'").arg(name.toString()));
        return {};
    }
    if (p.contains(u"arguments") && !p.value(u"arguments").isObject()) {
        error = errorObject(InvalidParams, QStringLiteral("arguments must be an object"));
        return {};
    }
    // Set by the tool box when it rejects the arguments. That becomes a protocol error, unlike a
    // tool that ran and failed, which is answered below as a normal result with isError true.
    std::optional<BadArguments> refused;
    const ToolResult r = tools.call(name.toString(), p.value(u"arguments").toObject(), refused);
    if (refused) {
        error = errorObject(InvalidParams, refused->message);
        return {};
    }
    // The same record goes out twice, as compact JSON text and as structuredContent, so both forms
    // agree.
    const QString text =
        QString::fromUtf8(QJsonDocument(r.structured).toJson(QJsonDocument::Compact));
    return QJsonObject{{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", text}}}},
                       {"structuredContent", r.structured},
                       {"isError", r.isError}};
}

} // namespace vettra::mcp
