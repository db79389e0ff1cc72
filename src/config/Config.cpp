#include "config/Config.h"

#include "config/SettingLimits.h"
#include "foundation/AtomicFile.h"
#include "foundation/CheckedLock.h"
#include "foundation/JsonText.h"
#include "foundation/LocalFile.h"
#include "foundation/Refusal.h"
#include "foundation/Secrets.h"
#include "foundation/UnreadableFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace velt::ZRV480::BoardManager::Config {

using nlohmann::json;

namespace {

bool isEmpty(json const& value) {
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

// Whether writing `written` over `read` drops or changes anything `read` holds.
bool losesAny(json const& read, json const& written) {
    for (json const& step : json::diff(read, written)) {
        if (step.at("op") != "add") {
            return true;
        }
    }
    return false;
}

} // namespace

Config::Config(std::string filePath) : Logger("Config"), path(std::move(filePath)) {}

void Config::declareConfigurable(std::shared_ptr<Configurable> const& configurable) {
    CheckedLock lock(configurablesMutex);
    configurables.insert(configurable);
}

void Config::clearConfigurables() {
    std::set<std::shared_ptr<Configurable>> released;
    {
        CheckedLock lock(configurablesMutex);
        released.swap(configurables);
    }
}

std::set<std::shared_ptr<Configurable>> Config::owners() const {
    CheckedLock lock(configurablesMutex);
    return configurables;
}

json Config::fileRead() const {
    CheckedLock lock(fileMutex);
    return readLocked();
}

std::string Config::readTextLocked() const {
    std::string text;
    LocalFile file(path, LocalFile::SettingsMax);
    if (!file.read(text)) {
        log(Log::Level::Error, "Could not read config file: '%s'.", path.c_str());
        log(Log::Level::Error, "Reading '%s' failed: %s", path.c_str(), file.reason().c_str());
        throw UnreadableFile(file);
    }
    log(Log::Level::Debug, "Reading config file: '%s'", path.c_str());
    return text;
}

json Config::readLocked() const {
    json document;
    std::string const fault = JsonText::firstValue(readTextLocked(), document);
    if (!fault.empty()) {
        throw std::runtime_error(fault);
    }
    return document;
}

json Config::get() const {
    log(Log::Level::Debug, "Notifying configurables for getConfig");
    json result;
    for (auto const& configurable : owners()) {
        json part = configurable->onConfigGet();
        if (result.is_null()) {
            result = std::move(part);
        } else if (!isEmpty(part) && part.is_object() && result.is_object()) {
            for (auto& [key, value] : part.items()) {
                if (!result.contains(key)) {
                    result[key] = std::move(value);
                }
            }
        }
    }
    return result;
}

bool Config::fileWrite(json const& document) const {
    CheckedLock lock(fileMutex);
    return writeLocked(document).empty();
}

std::string Config::writeLocked(json const& document) const {
    if (fileHeld) {
        log(Log::Level::Warning, "Not rewriting config file '%s': it is left as it was found",
            path.c_str());
        return "in effect but not saved: config file '" + path + "' is left as it was found";
    }
    // Invalid UTF-8 in a text is replaced rather than losing the whole write.
    std::string const text = document.dump(4, ' ', false, json::error_handler_t::replace);
    // A write that applied nothing costs the controller's flash nothing.
    std::string current;
    if (LocalFile(path, LocalFile::SettingsMax).read(current) && current == text) {
        log(Log::Level::Debug, "Config file unchanged: not rewritten");
        return {};
    }

    // The new text replaces the file only once it is wholly on disk, so a
    // failed write leaves the previous file as it was; a link is followed,
    // and the file keeps its owner, group and mode, so that a run as root
    // leaves it to the service's user. A new one gets mode 0600: it may hold
    // the broker password.
    if (!AtomicFile::rewrite(path, text, 0600)) {
        int const reason = errno;
        log(Log::Level::Error, "Could not write config file: '%s'.", path.c_str());
        log(Log::Level::Error, "Writing '%s' failed: %s", path.c_str(), strerror(reason));
        return "in effect but not saved: writing '" + path + "' failed: " + strerror(reason);
    }
    log(Log::Level::Debug, "Saving updated config file");
    return {};
}

std::string Config::reWrite() const {
    CheckedLock lock(fileMutex);
    return writeLocked(get());
}

std::string Config::reWriteRefused() {
    CheckedLock lock(fileMutex);
    json const document = get();
    std::string text;
    try {
        text = readTextLocked();
        json read;
        if (JsonText::firstValue(text, read).empty() && losesAny(read, document)) {
            keepRefused(text);
        }
    } catch (std::exception const&) {
        // Nothing readable there to keep.
    }
    return writeLocked(document);
}

Config::NotApplied::NotApplied(json answer)
    : std::runtime_error(answer.value("description", "")), refusal(std::move(answer)) {}

std::string Config::apply(json const& document, std::exception_ptr& sole) {
    // Names only: a misspelt member may hold the broker password.
    log(Log::Level::Debug, "Notifying configurables for setConfig with %s",
        Secrets::namesText(document).c_str());
    std::string failures;
    int refusals = 0;
    for (auto const& configurable : owners()) {
        try {
            configurable->onConfigSet(document);
        } catch (std::exception const& e) {
            failures += (failures.empty() ? "" : "; ") + std::string(e.what());
            sole = ++refusals == 1 ? std::current_exception() : nullptr;
        }
    }
    return failures;
}

void Config::rethrowRefusal(std::exception_ptr const& refusal, std::string const& notSaved) {
    try {
        std::rethrow_exception(refusal);
    } catch (NotApplied const& refused) {
        if (notSaved.empty()) {
            throw;
        }
        // Still a refusal of the values left out, which also says that the
        // rest is not saved.
        json answer = refused.refusal;
        answer["description"] = answer.value("description", "") + "; " + notSaved;
        throw NotApplied(answer);
    } catch (...) {
        if (notSaved.empty()) {
            throw;
        }
    }
}

void Config::check(json const& document) const {
    std::vector<std::string> reasons = SettingLimits::refusals(document);
    for (auto const& owner : owners()) {
        for (auto& unknown : owner->unknownMembers(document)) {
            reasons.push_back(std::move(unknown.reason));
        }
    }
    if (!reasons.empty()) {
        throw std::invalid_argument(Refusal::listed(reasons));
    }
}

void Config::set(json const& document) {
    check(document); // a write with one unusable setting or member changes nothing
    std::exception_ptr sole;
    std::string const failures = apply(document, sole);
    std::string const notSaved = reWrite();
    if (sole) {
        rethrowRefusal(sole, notSaved);
    }
    if (!failures.empty()) {
        throw std::runtime_error(failures + (notSaved.empty() ? "" : "; " + notSaved));
    }
    if (!notSaved.empty()) {
        throw NotSaved(notSaved);
    }
}

void Config::update() {
    std::string failure;
    std::string text;
    json document;
    bool kept = false;
    {
        CheckedLock lock(fileMutex);
        try {
            failure = readUsable(text, document, kept);
        } catch (UnreadableFile const&) {
            throw; // left as it is, for the operator to mend
        } catch (std::exception const& e) {
            failure = e.what();
        }
    }
    if (failure.empty()) {
        std::exception_ptr refusal;
        failure = apply(document, refusal);
        // An owner that refused may still hold every value the file gave
        // (a socket that cannot open yet): then there is nothing to keep,
        // and no copy piles up at every start.
        if (!failure.empty() && !kept && losesAny(document, get())) {
            CheckedLock lock(fileMutex);
            keepRefused(text);
        }
    }
    if (!failure.empty()) {
        log(Log::Level::Warning,
            "Could not apply '%s' : %s, (Continuing with default configuration values)",
            path.c_str(), failure.c_str());
    }
    reWrite();
}

std::string Config::readUsable(std::string& text, json& document, bool& kept) {
    try {
        text = readTextLocked();
    } catch (UnreadableFile const& e) {
        if (e.reason != ENOENT) {
            throw;
        }
        return "Could not read config file"; // a missing file is a first start
    }
    json read;
    std::string fault = JsonText::firstValue(text, read);
    if (!fault.empty()) {
        keepUnusable("could not be parsed");
        return fault;
    }
    if (!read.is_object()) {
        log(Log::Level::Error, "Config file '%s' holds %s, not a JSON object", path.c_str(),
            read.type_name());
        keepUnusable("holds no JSON object");
        return "Config file holds no JSON object";
    }
    document = usable(read);
    if (document != read || hasTrailingText(text)) {
        keepRefused(text);
        kept = true;
    }
    return "";
}

bool Config::hasTrailingText(std::string const& text) const {
    json whole;
    std::string const fault = JsonText::whole(text, whole);
    if (fault.empty()) {
        return false;
    }
    // The rewrite holds the object alone: what followed it would be lost unsaid.
    log(Log::Level::Error, "Config file '%s' goes on after its JSON object (%s); left out",
        path.c_str(), fault.c_str());
    return true;
}

json Config::usable(json const& document) const {
    json result = SettingLimits::withDefaults(document, *this);
    for (auto const& owner : owners()) {
        for (auto const& unknown : owner->unknownMembers(result)) {
            log(Log::Level::Error, "Config file: %s; left out", unknown.reason.c_str());
            result[unknown.where.parent_pointer()].erase(unknown.where.back());
        }
    }
    return result;
}

void Config::keepUnusable(char const* what) {
    KeptCopy::Result const kept = KeptCopy::moveAside(path);
    if (kept.kept) {
        log(Log::Level::Warning, "Config file '%s' %s; kept as '%s'", path.c_str(), what,
            kept.name.c_str());
        return;
    }
    holdFile(kept);
}

void Config::keepRefused(std::string const& text) {
    KeptCopy::Result const kept = KeptCopy::write(path, text);
    if (kept.kept) {
        log(Log::Level::Error,
            "Config file '%s' held settings that were refused or replaced; kept as it was in '%s'",
            path.c_str(), kept.name.c_str());
        return;
    }
    holdFile(kept);
}

void Config::holdFile(KeptCopy::Result const& failed) {
    // The defaults must not replace what the operator wrote.
    fileHeld = true;
    log(Log::Level::Error,
        "Could not keep config file '%s' as '%s': %s; it is left as it is and not rewritten",
        path.c_str(), failed.name.c_str(), strerror(failed.error));
}

} // namespace velt::ZRV480::BoardManager::Config
