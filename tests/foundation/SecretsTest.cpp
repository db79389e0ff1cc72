#include "foundation/Secrets.h"

#include <gtest/gtest.h>

using nlohmann::json;

TEST(Secrets, EveryPasswordIsMaskedWhereverItIsAndNothingElseChanges) {
    struct Case {
        json document, masked;
    };
    Case const cases[] = {
        {{{"mqtt", {{"password", "s3cret"}, {"url", "u"}}}},
         {{"mqtt", {{"password", "***"}, {"url", "u"}}}}},
        {json::array({{{"password", 7}}, {{"a", {{"password", {1, 2}}}}}}),
         json::array({{{"password", "***"}}, {{"a", {{"password", "***"}}}}})},
        {{{"passwords", "kept"}, {"text", "password"}},
         {{"passwords", "kept"}, {"text", "password"}}},
        {json("password"), json("password")},
        // However its letters are written.
        {{{"Password", "s3cret"}, {"a", {{"PASSWORD", 1}, {"passWord", 2}}}},
         {{"Password", "***"}, {"a", {{"PASSWORD", "***"}, {"passWord", "***"}}}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.document.dump());
        EXPECT_EQ(Secrets::masked(c.document), c.masked);
    }
}

TEST(Secrets, MessageTextsHideEveryPasswordAndKeepTheRestOfAValidDocument) {
    struct Case {
        std::string text, shown;
    };
    std::string const deep =
        std::string(5000, '[') + R"({"password":"s3cret"})" + std::string(5000, ']');
    Case const cases[] = {
        {R"({ "url" : "u",  "n": 1 })", R"({ "url" : "u",  "n": 1 })"},
        {R"({"text": "password" })", R"({"text": "password" })"},
        {R"({"mqtt": {"password": "s3cret", "url": "u"}})",
         R"({"mqtt":{"password":"***","url":"u"}})"},
        // The name as the JSON reader reads it, whatever its letters' case and
        // escapes.
        {R"({"remote":"x","pass\u0077ord":"S3CRET"})", R"({"password":"***","remote":"x"})"},
        {R"({"a":{"\u0070\u0061ssword":"S3CRET"}})", R"({"a":{"password":"***"}})"},
        {R"({"remote":"x","Password":"S3CRET"})", R"({"Password":"***","remote":"x"})"},
        {R"({"remote":"x","PA\u0053SWORD":"S3CRET"})", R"({"PASSWORD":"***","remote":"x"})"},
        {R"({"path":"C:\u005cusers"})", R"({"path":"C:\u005cusers"})"},
        {"987654321", "987654321"},
        // No reader finds the members of a text that does not parse: its
        // shape only, an unterminated string and a bare word included.
        {R"({"remote":"x","pass\u0077ord":"S3CRET")", R"({"***":"***","***":"***")"},
        {R"({"remote":"x","pa\u0073sword":"S3CRET")", R"({"***":"***","***":"***")"},
        {R"({"remote":"x","Password":"S3CR)", R"({"***":"***","***":"***")"},
        {R"({"remote":"x","password":"S3\"CR)", R"({"***":"***","***":"***")"},
        {R"({"password": S3CRET})", R"({"***": ***})"},
        {"\xffpassword=S3CRET", "***"},
        {R"(C:\users pass\u0077ord)", "***:*** ***"},
        {"[1, 2\n", "[***, ***\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Secrets::maskedText(c.text), c.shown);
    }
    // Nested beyond reason, the levels that would hold the secret are left
    // out; too large to read, the text shows its shape.
    EXPECT_EQ(Secrets::maskedText(deep).find("s3cret"), std::string::npos);
    std::string const large = R"({"a":")" + std::string(70000, 'x') + R"(","Password":"S3CRET"})";
    EXPECT_EQ(Secrets::maskedText(large), R"({"***":"***","***":"***"})");
}

// What is written to the settings or a security call shows its member names
// only: a misspelt member may hold a password that no name tells. The levels
// are the ones the service's layers hand down, and any other they name.
TEST(Secrets, APayloadOnASettingsOrSecurityTopicShowsItsNamesOnly) {
    for (char const* level : {"config", "disarm", "preauth", "password", "vault"}) {
        Secrets::addSecretLevel(level);
    }
    struct Case {
        std::string topic, payload, shown;
    };
    Case const cases[] = {
        {"base/vault/open", R"({"code":"s3cret"})", R"({"code":"***"})"},
        {"base/config/set/request/1", R"({"mqtt":{"pasword":"s3cret","url":"u"},"n":[1]})",
         R"({"mqtt":{"pasword":"***","url":"***"},"n":"***"})"},
        {"config", R"({"mqtt":{"Password":"s3cret"}})", R"({"mqtt":{"Password":"***"}})"},
        {"base/config/mqtt/pasword/set", "\"s3cret\"", "***"},
        {"config/mqtt/password", "987654321", "***"},
        {"password/set/request/1", "987654321", "***"},
        {"base/config/set", R"({"mqtt":{"password":"s3cret")", "***"},
        {"base/main/action/disarm/request/2", R"({"Pass":"s3cret"})", R"({"Pass":"***"})"},
        {"base/main/action/preauth", R"({"passwordHash":"s3cret","salt":"s3cret"})",
         R"({"passwordHash":"***","salt":"***"})"},
        {"base/config/get", "", ""},
        {"base/config/set", R"({"a":")" + std::string(70000, 'x') + R"("})", "***"},
        // Other topics: as any message text.
        {"base/configs/set", R"({"mqtt":{"pasword":"kept"}})", R"({"mqtt":{"pasword":"kept"}})"},
        {"base/oldpassword", "1", "1"},
        {"base/psu/action/arm", R"({"password":"s3cret"})", R"({"password":"***"})"},
        {"base/main/action/fileChecksum/request/k1", R"({"remote":"x","pass\u0077ord":"LEAKC")",
         R"({"***":"***","***":"***")"},
        {"base/psu/action/reboot/request/k4", R"({"remote":"x","pa\u0073sword":"LEAKC")",
         R"({"***":"***","***":"***")"},
        {"elsewhere/x", R"({"remote":"x","Password":"LEAKH"})",
         R"({"Password":"***","remote":"x"})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.topic + " " + c.payload);
        EXPECT_EQ(Secrets::maskedPayload(c.topic, c.payload), c.shown);
    }
}

TEST(Secrets, ADescriptionGivesOnlyTheKindAndATextsSize) {
    struct Case {
        json value;
        std::string shown;
    };
    Case const cases[] = {
        {nullptr, "null"},        {true, "a boolean"},
        {987654321, "a number"},  {-1, "a number"},
        {2.5, "a number"},        {"", "0 bytes"},
        {"x", "1 byte"},          {"s3cret", "6 bytes"},
        {{"s3cret"}, "an array"}, {{{"p", "s3cret"}}, "an object"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(Secrets::described(c.value), c.shown);
    }
}
