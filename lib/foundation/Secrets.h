#pragma once

#include <nlohmann/json.hpp>

#include <string>

// Hides secrets from the copies of documents that go to the log.
class Secrets {
public:
    // The document with the value of every member named "password" in any
    // letter case, at any depth, replaced by "***".
    static nlohmann::json masked(nlohmann::json const& document);
    // A message's text for the log: as it is unless it names a password
    // (in any letter case, with escapes too: "pass\\u0077ord"), then the
    // masked document. A text that does not parse, or is over 64 KiB, shows
    // its shape only: every string and every other word "***".
    static std::string maskedText(std::string const& text);
    // The document's member names with every value below them "***": all
    // a log line may show of a document whose every value may be secret.
    static nlohmann::json namesOnly(nlohmann::json const& document);
    // namesOnly as the text a log line shows.
    static std::string namesText(nlohmann::json const& document);
    // The same for a message's payload. On a topic with a secret level (see
    // addSecretLevel) its names only (namesOnly; "***" for a text that is
    // no JSON object or is over 64 KiB); on any other as maskedText.
    static std::string maskedPayload(std::string const& topic, std::string const& payload);
    // A topic level below which every value may be secret: the settings,
    // where a misspelt member may hold a password, or a security call. The
    // layer that defines such a topic adds its level before messages flow.
    static void addSecretLevel(std::string const& level);
    // What a refusal may say of a value it must not show: its kind ("a
    // number", "null", "an array"), a text only by its size ("70000 bytes").
    static std::string described(nlohmann::json const& value);
};
