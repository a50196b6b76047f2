/*
 * Feeds raw JSON-RPC bytes to a Session and checks what comes back, with a stub ToolBox behind it
 * whose counter shows whether a tool ran. A message goes through handle(), the reply is parsed
 * back into an object, and the checks read its id, result or error. Table entries each get a new
 * stub and Session, so no handshake carries over between them. Tool calls are refused until
 * initialize has been handled, so the order of messages within a session matters.
 */
#include "mcp/McpProtocol.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace vettra::mcp;

namespace {

// One tool that counts its calls and refuses a "bad" argument.
class CountingTools : public ToolBox {
public:
    // The two hints differ, so the listing check would notice if they were swapped on the way out.
    QList<Tool> tools() const override {
        Tool t;
        t.name = QStringLiteral("stop_it");
        t.title = QStringLiteral("Stop it");
        t.inputSchema = QJsonObject{{"type", "object"}};
        t.readOnly = false;
        t.destructive = true;
        return {t};
    }
    ToolResult call(const QString&, const QJsonObject& arguments,
                    std::optional<BadArguments>& refused) override {
        // Only the key's presence counts, so {"bad":1} is refused whatever its value. The refusal
        // travels through the reference parameter, and returning before the increment keeps calls
        // at 0.
        if (arguments.contains(u"bad")) {
            refused = BadArguments{QStringLiteral("bad is not an argument")};
            return {};
        }
        ++calls;
        // The counter has already gone up, so the first accepted call returns {"done":1} and a
        // second would return {"done":2}.
        return {QJsonObject{{"done", calls}}, false};
    }
    int calls = 0;
};

// A reply that is not JSON fails the test here but does not stop it: the caller gets an empty
// object, and its lookups give undefined values. An empty reply fails too, so messages that must
// stay unanswered are checked on the raw bytes instead.
QJsonObject parse(const QByteArray& reply) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(reply, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << reply.toStdString();
    return doc.object();
}

// Id 0 is still an id, so this is a request and must be answered, not a notification.
const QByteArray initialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

} // namespace

TEST(McpProtocol, InitializeAgreesOnARevisionItSpeaks) {
    const struct {
        const char* asked;
        const char* agreed;
    } cases[] = {
        {"2025-11-25", "2025-11-25"},
        {"2025-06-18", "2025-06-18"},
        // Older or newer than it speaks: its newest, for the client to accept or leave.
        {"2024-11-05", "2025-11-25"},
        {"2099-01-01", "2025-11-25"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        CountingTools tools;
        Session session(tools, QStringLiteral("1.2.3"));
        // The first literal is wrapped in a QByteArray because two plain character pointers cannot
        // be joined with +.
        const QJsonObject reply = parse(session.handle(
            QByteArray(R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{)") +
            R"("protocolVersion":")" + c.asked + R"(","capabilities":{}}})"));
        // toString() gives an empty string for a number, so this also checks that a string id
        // stays a string.
        EXPECT_EQ(reply.value("id").toString(), "a");
        const QJsonObject result = reply.value("result").toObject();
        EXPECT_EQ(result.value("protocolVersion").toString(), c.agreed);
        EXPECT_EQ(result.value("serverInfo").toObject().value("version").toString(), "1.2.3");
        EXPECT_TRUE(result.value("capabilities").toObject().contains("tools"));
        // The session must keep the agreed revision, not the requested one: asking for 2099-01-01
        // leaves 2025-11-25 in both the reply and the session.
        EXPECT_EQ(session.revision(), c.agreed);
    }
}

// Whatever arrives, the answer is a JSON-RPC error of the right code and id, and nothing runs.
TEST(McpProtocol, MalformedMessagesGetAnErrorAndRunNothing) {
    // The filler alone is maxMessageBytes long, so the wrapper around it puts the message over the
    // limit. It is otherwise a valid ping with id 1, yet null is expected back: the id of an
    // oversized message is not reported.
    const QByteArray tooLong = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":")" +
                               QByteArray(maxMessageBytes, 'a') + R"("}})";
    // Codes follow how far a message gets: unreadable bytes, a wrong envelope, an unknown method,
    // then bad params. The id is echoed when it is usable, even if the rest is wrong: a ping
    // without jsonrpc keeps its 1, while an id of 1.5 comes back as null.
    const struct {
        const char* what;
        QByteArray message;
        int code;
        QJsonValue id;
    } cases[] = {
        {"not JSON", "{\"jsonrpc\":", ParseError, QJsonValue::Null},
        {"invalid UTF-8",
         "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"x\":\"\xff\xfe\"}}",
         ParseError, QJsonValue::Null},
        {"a batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", InvalidRequest,
         QJsonValue::Null},
        {"a number", "42", InvalidRequest, QJsonValue::Null},
        {"no jsonrpc", R"({"id":1,"method":"ping"})", InvalidRequest, 1},
        {"jsonrpc 1.0", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", InvalidRequest, 1},
        {"no method", R"({"jsonrpc":"2.0","id":1})", InvalidRequest, 1},
        {"method not a string", R"({"jsonrpc":"2.0","id":1,"method":7})", InvalidRequest, 1},
        {"id null",
         R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"stop_it"}})",
         InvalidRequest, QJsonValue::Null},
        {"id an object",
         R"({"jsonrpc":"2.0","id":{},"method":"tools/call","params":{"name":"stop_it"}})",
         InvalidRequest, QJsonValue::Null},
        {"id a fraction",
         R"({"jsonrpc":"2.0","id":1.5,"method":"tools/call","params":{"name":"stop_it"}})",
         InvalidRequest, QJsonValue::Null},
        // A request without an id would run with nobody to hear what it did.
        {"missing id", R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"stop_it"}})",
         InvalidRequest, QJsonValue::Null},
        {"unknown method", R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})", MethodNotFound,
         2},
        {"params an array", R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":[]})",
         InvalidParams, 3},
        {"no tool name", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{}})",
         InvalidParams, 4},
        {"unknown tool",
         R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"rm_rf"}})",
         InvalidParams, 5},
        {"arguments a string",
         R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"stop_it","arguments":"x"}})",
         InvalidParams, 6},
        {"arguments the tool refuses",
         R"({"jsonrpc":"2.0","id":"s","method":"tools/call","params":{"name":"stop_it","arguments":{"bad":1}}})",
         InvalidParams, "s"},
        {"initialize without a revision",
         R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{}})", InvalidParams, 7},
        {"too long", tooLong, InvalidRequest, QJsonValue::Null},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CountingTools tools;
        Session session(tools, QStringLiteral("1"));
        // Without the handshake the tools/call entries would be turned away as InvalidRequest
        // before their params were looked at, and the InvalidParams rows would fail. It also makes
        // the initialize row a second initialize in its session.
        ASSERT_FALSE(session.handle(initialize).isEmpty());
        const QJsonObject reply = parse(session.handle(c.message));
        EXPECT_EQ(reply.value("jsonrpc").toString(), "2.0");
        EXPECT_FALSE(reply.contains("result"));
        EXPECT_EQ(reply.value("error").toObject().value("code").toInt(), c.code);
        EXPECT_FALSE(reply.value("error").toObject().value("message").toString().isEmpty());
        // An absent id reads as undefined, which is not equal to null, so the rows expecting null
        // require the member to be present.
        EXPECT_EQ(reply.value("id"), c.id);
        EXPECT_EQ(tools.calls, 0);
    }
}

TEST(McpProtocol, ToolsAnswerOnlyInAnInitializedSessionWithTheirRecordAndHints) {
    CountingTools tools;
    Session session(tools, QStringLiteral("1"));
    // The same bytes are sent before and after initialize, so only the session's state can explain
    // the different answers.
    const QByteArray call =
        R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"stop_it","arguments":{}}})";
    const QJsonObject early = parse(session.handle(call));
    EXPECT_EQ(early.value("error").toObject().value("code").toInt(), InvalidRequest);
    EXPECT_EQ(tools.calls, 0);
    // Pings are answered before and after.
    EXPECT_EQ(parse(session.handle(R"({"jsonrpc":"2.0","id":1,"method":"ping"})")).value("result"),
              QJsonObject());

    ASSERT_FALSE(session.handle(initialize).isEmpty());
    // Notifications, and answers to requests the server never sent, get no reply.
    EXPECT_TRUE(
        session.handle(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").isEmpty());
    // An id with a result and no method marks a response, not a faulty request.
    EXPECT_TRUE(session.handle(R"({"jsonrpc":"2.0","id":77,"result":{}})").isEmpty());
    // Blank input is passed over in silence, whereas truncated JSON gets a ParseError.
    EXPECT_TRUE(session.handle("   ").isEmpty());

    const QJsonObject listed =
        parse(session.handle(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
    const QJsonArray list = listed.value("result").toObject().value("tools").toArray();
    // Stops the test here, since list[0] must not be read from an empty array.
    ASSERT_EQ(list.size(), 1);
    const QJsonObject hints = list[0].toObject().value("annotations").toObject();
    // Compared as a QJsonValue because toBool() would turn a missing hint into false and let it
    // pass.
    EXPECT_EQ(hints.value("readOnlyHint"), QJsonValue(false));
    EXPECT_EQ(hints.value("destructiveHint"), QJsonValue(true));
    EXPECT_TRUE(list[0].toObject().value("inputSchema").isObject());

    const QJsonObject result = parse(session.handle(call)).value("result").toObject();
    // One, not two: the early call was refused before it reached the tool.
    EXPECT_EQ(tools.calls, 1);
    EXPECT_EQ(result.value("structuredContent").toObject().value("done").toInt(), 1);
    EXPECT_EQ(result.value("isError"), QJsonValue(false));
    // The same record as text, for clients that read only the content.
    const QJsonArray content = result.value("content").toArray();
    ASSERT_EQ(content.size(), 1);
    // Both sides are compared as objects, so spacing and key order in the text do not matter.
    EXPECT_EQ(
        QJsonDocument::fromJson(content[0].toObject().value("text").toString().toUtf8()).object(),
        result.value("structuredContent").toObject());
}
