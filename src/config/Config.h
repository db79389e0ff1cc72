#pragma once

#include <exception>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "config/Configurable.h"
#include "config/KeptCopy.h"
#include "foundation/CheckedMutex.h"
#include "foundation/Logger.h"

namespace velt::ZRV480::BoardManager::Config {

// The configuration file: read once at start-up, handed to the owners of its
// sections, gathered back from them and rewritten. The file is replaced
// atomically and keeps its owner, group and mode; one that did not exist is
// created with mode 0600, as it may hold the broker password. Every read and
// every gather-and-write runs under one lock, so concurrent rewrites leave the
// file with the values of the last gather.
class Config : public Logger {
public:
    explicit Config(std::string path);

    // Adds an owner; one already declared is not added again.
    void declareConfigurable(std::shared_ptr<Configurable> const& configurable);
    // At shutdown: the owners hold this object too, so the cycle is broken
    // here for both sides to be released.
    void clearConfigurables();

    // The parsed file; throws UnreadableFile when it cannot be read, and
    // std::runtime_error when it cannot be parsed, told by the place and
    // kind of the error only (JsonText).
    nlohmann::json fileRead() const EXCLUDES(fileMutex);
    // The merged sections of all owners (the first value of a name wins).
    nlohmann::json get() const;
    // False when the file could not be replaced; the old file is then whole.
    // Also false, the file untouched, once update could not move a file it
    // cannot use out of the way.
    bool fileWrite(nlohmann::json const& document) const EXCLUDES(fileMutex);
    // Writes the values in effect; why they are not saved ("in effect but
    // not saved: writing '<file>' failed: <system's error text>"), or empty.
    std::string reWrite() const EXCLUDES(fileMutex);

    // Rewrites the file after values it held were refused: its text is
    // kept as a copy (KeptCopy) first when the rewrite drops or changes any
    // of it. As reWrite otherwise.
    std::string reWriteRefused() EXCLUDES(fileMutex);

    // Thrown by set when every owner applied its sections but the file
    // could not be written; what() says why.
    struct NotSaved : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    // Thrown by an owner that applied its sections but for some values:
    // refusal is the answer to the write ({"code", "what", "description",
    // "notApplied": {<path>: {"code", "what"}}}), what() its description.
    struct NotApplied : std::runtime_error {
        explicit NotApplied(nlohmann::json refusal);
        nlohmann::json refusal;
    };

    // Throws std::invalid_argument naming every setting out of its limits
    // and every member that names nothing of the settings (SettingLimits)
    // nor of an owner's sections (Configurable::unknownMembers).
    void check(nlohmann::json const& document) const;
    // Hands the document to every owner, then rewrites the file from the
    // values in effect. A document that check refuses is refused whole
    // first: std::invalid_argument, nothing applied, the file untouched. An
    // owner that refuses its sections does not stop the others; the
    // refusals are thrown afterwards, one owner's as it threw it, several
    // as one std::runtime_error; without one, a file that could not be
    // written throws NotSaved. A NotApplied of a file not written also
    // says why in its description.
    void set(nlohmann::json const& document);
    // Reads and applies the file, each setting out of its limits at its
    // default, each unknown member left out with an error line naming it;
    // then writes the values in effect. A file that exists but cannot be
    // read is left as it is: UnreadableFile is thrown, nothing is applied or
    // written. One that cannot be parsed, or that holds no JSON object, is
    // moved aside as a kept copy (KeptCopy) first; a file from which any
    // setting or member was refused, replaced or left out, or whose object
    // is followed by more text, is copied there as it was. Where it cannot
    // be kept, the file is left as it is and never rewritten.
    void update() EXCLUDES(fileMutex);

private:
    // The file's text made usable: parsed, each setting out of its limits
    // at its default, each unknown member left out. What is wrong with it,
    // or empty; kept says whether its text was kept as a copy. Throws
    // UnreadableFile for a file that exists but cannot be read.
    std::string readUsable(std::string& text, nlohmann::json& document, bool& kept)
        REQUIRES(fileMutex);
    nlohmann::json usable(nlohmann::json const& document) const;
    // Whether anything but white space follows the text's first JSON value;
    // logs it when it does.
    bool hasTrailingText(std::string const& text) const;
    // Every owner's refusal, joined; empty when all accepted. sole is the
    // refusal when only one owner refused.
    std::string apply(nlohmann::json const& document, std::exception_ptr& sole);
    std::set<std::shared_ptr<Configurable>> owners() const;
    // Throws an owner's sole refusal as set answers it: as it was when the
    // file was saved, a NotApplied that also says why it was not saved.
    // Returns for any other refusal of a file that was not saved.
    static void rethrowRefusal(std::exception_ptr const& refusal, std::string const& notSaved);
    // Moves the file aside; what says what is wrong with it.
    void keepUnusable(char const* what) REQUIRES(fileMutex);
    // Keeps the file's text, as read at start, beside it.
    void keepRefused(std::string const& text) REQUIRES(fileMutex);
    // Where no copy could be kept: the file is left as it is, never rewritten.
    void holdFile(KeptCopy::Result const& failed) REQUIRES(fileMutex);
    // The file's text; throws UnreadableFile, with ENOENT where there is
    // no file.
    std::string readTextLocked() const REQUIRES(fileMutex);
    nlohmann::json readLocked() const REQUIRES(fileMutex);
    // Empty once written, else as reWrite.
    std::string writeLocked(nlohmann::json const& document) const REQUIRES(fileMutex);

    mutable CheckedMutex configurablesMutex;
    std::set<std::shared_ptr<Configurable>> configurables GUARDED_BY(configurablesMutex);
    std::string const path;
    // Guards the file at path and its temporary. Held while the owners answer
    // onConfigGet for a rewrite, never while they apply a document, so an
    // owner's onConfigGet must not rewrite the file itself.
    mutable CheckedMutex fileMutex;
    // The file could not be used nor moved aside: it is left as it is.
    bool fileHeld GUARDED_BY(fileMutex) = false;
};

} // namespace velt::ZRV480::BoardManager::Config
