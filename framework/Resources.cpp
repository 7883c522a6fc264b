#include "framework/Resources.h"

#include "framework/AtomicFileWriter.h"
#include "framework/Utilities.h"
#include "framework/XMLInput.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace
{
constexpr const char* vendorFolderName = "velmora";
constexpr const char* productFolderName = "corvantide piano tavik";

/** An XDG base folder: the variable when it holds an absolute path (the XDG rule for relative
    ones is to ignore them), else the fallback below the home folder. */
juce::File getXDGFolder (const char* variable, const char* fallbackBelowHome)
{
    const auto value = juce::SystemStats::getEnvironmentVariable (variable, {});

    if (juce::File::isAbsolutePath (value))
        return juce::File (value);

    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (fallbackBelowHome);
}

juce::File getProductFolder (const juce::File& base)
{
    auto folder = base.getChildFile (vendorFolderName).getChildFile (productFolderName);
    folder.createDirectory();
    return folder;
}

/** Keeps the newest whole lines within the size, rewritten beside the log and renamed over it,
    so a crash while trimming leaves the old log or the trimmed one. A tail without a line break
    is dropped; a log whose trimmed copy cannot be written stays as it is. */
void trimLog (const juce::File& file, juce::int64 maximumSize)
{
    const auto size = file.getSize();

    if (size <= maximumSize)
        return;

    std::string tail (static_cast<size_t> (maximumSize), '\0');
    juce::FileInputStream in (file);

    if (in.failedToOpen() || ! in.setPosition (size - maximumSize)
        || in.read (tail.data(), static_cast<int> (tail.size())) != static_cast<int> (tail.size()))
    {
        file.deleteFile();
        return;
    }

    const auto firstBreak = tail.find ('\n');

    if (firstBreak == std::string::npos)
    {
        file.deleteFile();
        return;
    }

    // A full disk refuses the trimmed copy exactly when the log holds the errors that matter: it
    // is kept as it is, over its size, until a trim succeeds.
    velmora::writeFileAtomically (file, tail.data() + firstBreak + 1, tail.size() - firstBreak - 1);
}

/** One write() with O_APPEND: lines of several writers (the program and plug-ins share the log)
    never interleave, and a crash loses at most the line being written. A killed writer can leave
    that line cut where it crossed a page; the next line starts on a line of its own, so it is
    not lost with it. */
void appendLine (const juce::File& file, const juce::String& line)
{
    auto text = (line + "\r\n").toStdString();
    const auto fd = ::open (file.getFullPathName().toRawUTF8(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);

    if (fd < 0)
        return;

    if (const auto size = ::lseek (fd, 0, SEEK_END); size > 0)
    {
        char last = 0;

        if (::pread (fd, &last, 1, size - 1) == 1 && last != '\n')
            text.insert (0, "\r\n");
    }

    [[maybe_unused]] const auto written = ::write (fd, text.data(), text.size());
    ::close (fd);
}

/** The settings file is XML that another process, or anyone, may have written. */
const velmora::XMLInputLimits configLimits { 16 * 1024 * 1024 };

struct ConfigFileProblem
{
    /** The system would not let it be read: nothing is known about the contents. */
    bool unreadable;
    juce::String reason;
};

/** Why the settings file cannot be read, or JUCE must not parse it; nothing for a missing one. */
std::optional<ConfigFileProblem> findConfigFileProblem (const juce::File& file)
{
    if (! file.exists())
        return std::nullopt;

    try
    {
        const auto text = readFileWithLimit (file, configLimits.maximumSize);

        if (! text.empty())
            velmora::checkXMLInput (text, configLimits);

        return std::nullopt;
    }
    catch (const FileReadError& e)
    {
        return ConfigFileProblem { true, e.getReason() };
    }
    catch (const std::runtime_error& e)
    {
        return ConfigFileProblem { false, juce::String::fromUTF8 (e.what()) };
    }
}

/** The path with every symbolic link resolved; the path itself when it does not exist. */
juce::String resolveLinks (const juce::File& file)
{
    const std::unique_ptr<char, decltype (&std::free)> resolved (::realpath (file.getFullPathName().toRawUTF8(), nullptr), &std::free);
    return resolved != nullptr ? juce::String::fromUTF8 (resolved.get()) : file.getFullPathName();
}

/** Favourite paths written on Windows use backslashes. */
juce::String normaliseSeparators (const juce::String& path)
{
    return path.replaceCharacter ('\\', '/');
}
} // namespace

juce::File getUserDataFolder()   { return getProductFolder (getXDGFolder ("XDG_CONFIG_HOME", ".config")); }
juce::File getCommonDataFolder() { return getProductFolder (getXDGFolder ("XDG_DATA_HOME", ".local/share")); }

//==============================================================================
/*  A plain PropertiesFile writes its whole in-memory set, erasing whatever the other process saved
    since this one loaded. This one remembers which keys it changed itself, and before every save
    (and on every change, because callers often save right after setting a value) re-reads the
    file and lays its own changes over what is on disk.
*/
namespace
{
juce::PropertiesFile::Options getConfigOptions()
{
    juce::PropertiesFile::Options options;

    // The base class's own saves, the delayed one and the one as it is deleted included, would
    // write unchecked: every save goes through ConfigFile::save instead.
    options.doNotSave = true;
    options.millisecondsBeforeSaving = -1;
    return options;
}

/** As long as PropertiesFile waits before its delayed save. */
constexpr int delayBeforeSaving = 3000;
} // namespace

Resources::ConfigFile::ConfigFile (const juce::File& fileToUse, ErrorLog& logToUse, FileUse use)
    : juce::PropertiesFile (fileToUse, getConfigOptions()),
      log (logToUse),
      fileUse (use)
{
    const juce::ScopedLock sl (getLock());

    // The base class reads the file as it is built: what it found in one that failed the checks
    // moments ago is not this run's to use.
    if (fileUse == FileUse::leaveAsItIs)
        getAllProperties().clear();

    dropValuesUnsafeToSave (getAllProperties());
    lastSeen = getAllProperties();
}

Resources::ConfigFile::~ConfigFile()
{
    saveIfNeeded();
}

bool Resources::ConfigFile::save()
{
    const juce::ScopedLock sl (getLock());
    delayedSave.stopTimer();

    // The file's contents are unknown: the changes stay waiting, and the file stays whole.
    if (fileUse == FileUse::leaveAsItIs)
        return false;

    collectOwnChanges();

    if (juce::String readError; mergeWithDisk (readError) == DiskState::unreadable)
    {
        log.logMessage ("the settings could not be saved to " + getFile().getFullPathName() + ": the file there cannot be read ("
                        + readError + "), so it is left as it is");
        return false;
    }

    // What could not be written stays this object's change, to be tried again.
    if (! writeToDisk())
        return false;

    setNeedsToBeSaved (false);
    ownChanges.clear();
    return true;
}

bool Resources::ConfigFile::saveIfNeeded()
{
    const juce::ScopedLock sl (getLock());
    return ! needsToBeSaved() || save();
}

void Resources::ConfigFile::refresh()
{
    const juce::ScopedLock sl (getLock());
    forgetSavedChanges();
    collectOwnChanges();

    juce::String readError;
    mergeWithDisk (readError);
}

void Resources::ConfigFile::propertyChanged()
{
    refresh();
    juce::PropertiesFile::propertyChanged();
    delayedSave.startTimer (delayBeforeSaving);
}

void Resources::ConfigFile::DelayedSave::timerCallback()
{
    stopTimer();
    file.saveIfNeeded();
}

/** With nothing waiting to be written, every earlier change has reached the disk: those keys may
    be changed by others from now on. */
void Resources::ConfigFile::forgetSavedChanges()
{
    if (! needsToBeSaved())
        ownChanges.clear();
}

/** Every key that differs from the last merged state was changed by this process. */
void Resources::ConfigFile::collectOwnChanges()
{
    const auto& current = getAllProperties();
    const auto& keys = current.getAllKeys();
    const auto& values = current.getAllValues();

    for (int i = 0; i < keys.size(); ++i)
    {
        const auto index = lastSeen.getAllKeys().indexOf (keys[i]);

        if (index < 0 || lastSeen.getAllValues()[index] != values[i])
            ownChanges.insert (keys[i]);
    }

    for (const auto& key : lastSeen.getAllKeys())
        if (! keys.contains (key))
            ownChanges.insert (key);

    lastSeen = current;
}

/** A file that cannot be read leaves this object's values as they are: what it holds is unknown. */
Resources::ConfigFile::DiskState Resources::ConfigFile::mergeWithDisk (juce::String& readError)
{
    if (fileUse == FileUse::leaveAsItIs)
        return DiskState::unreadable;

    juce::StringPairArray merged (false);
    const auto state = readFromDisk (merged, readError);

    // A file another program damaged is overwritten with what this one knows; save() leaves
    // one that cannot be read.
    if (state != DiskState::read)
    {
        dropValuesUnsafeToSave (getAllProperties());
        return state;
    }

    auto& current = getAllProperties();

    for (const auto& key : ownChanges)
    {
        const auto index = current.getAllKeys().indexOf (key);

        if (index >= 0)
            merged.set (key, current.getAllValues()[index]);
        else
            merged.remove (juce::StringRef (key));
    }

    dropValuesUnsafeToSave (merged);

    // Assigned directly: this is not a change of this process.
    current = merged;
    lastSeen = merged;
    return DiskState::read;
}

/** Reads the XML form PropertiesFile writes. A missing or empty file holds no keys. */
Resources::ConfigFile::DiskState Resources::ConfigFile::readFromDisk (juce::StringPairArray& result, juce::String& readError) const
{
    const auto& source = getFile();

    if (! source.exists())
        return DiskState::read;

    std::unique_ptr<juce::XmlElement> document;

    try
    {
        const auto text = readFileWithLimit (source, configLimits.maximumSize);

        if (text.empty())
            return DiskState::read;

        document = velmora::parseXMLInput (text, configLimits);
    }
    catch (const FileReadError& e)
    {
        readError = e.getReason();
        return DiskState::unreadable;
    }
    catch (const std::runtime_error&)
    {
        return DiskState::damaged;
    }

    if (! document->hasTagName ("PROPERTIES"))
        return DiskState::damaged;

    for (auto* element : document->getChildWithTagNameIterator ("VALUE"))
    {
        const auto name = element->getStringAttribute ("name");

        if (name.isEmpty())
            continue;

        if (auto* child = element->getFirstChildElement())
            result.set (name, child->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()));
        else
            result.set (name, element->getStringAttribute ("val"));
    }

    return DiskState::read;
}

/** Writes the XML form PropertiesFile writes, which it (and so every other version) reads: a value
    that looks like XML is stored as an element. */
bool Resources::ConfigFile::writeToDisk()
{
    juce::XmlElement document ("PROPERTIES");
    const auto& values = getAllProperties();

    for (int i = 0; i < values.size(); ++i)
    {
        auto* element = document.createNewChildElement ("VALUE");
        element->setAttribute ("name", values.getAllKeys()[i]);

        if (auto child = juce::parseXML (values.getAllValues()[i]))
            element->addChildElement (child.release());
        else
            element->setAttribute ("val", values.getAllValues()[i]);
    }

    velmora::AtomicFileWriter writer (getFile());

    if (writer.writeAndCommit (document.toString(), nullptr))
        return true;

    // A read-only folder or file needs another mend than a full disk: the log says which.
    log.logMessage ("the settings could not be saved to " + getFile().getFullPathName() + ": " + writer.getFailureReason());
    return false;
}

/** Saving parses every value that looks like XML, as JUCE's own reader would: a value that would
    nest too deep for it is dropped before it gets there. */
void Resources::ConfigFile::dropValuesUnsafeToSave (juce::StringPairArray& values)
{
    for (int i = values.size(); --i >= 0;)
    {
        const auto& value = values.getAllValues()[i];

        if (value.trimStart().startsWithChar ('<') && ! velmora::isSafeForXMLParser (value.toStdString(), configLimits))
        {
            log.logMessage ("settings value \"" + values.getAllKeys()[i] + "\" dropped: it cannot be saved as XML");
            values.remove (i);
        }
    }
}

//==============================================================================
namespace
{
// The banner is written after the initial trim, so the trim leaves room for it.
constexpr juce::int64 bannerRoom = 512;

const juce::File& trimmedBeforeOpening (const juce::File& file, juce::int64 maximumSize)
{
    trimLog (file, maximumSize);
    return file;
}
} // namespace

Resources::ErrorLog::ErrorLog (const juce::File& file)
    : juce::FileLogger (trimmedBeforeOpening (file, maximumSize - bannerRoom),
                        "======= log started ========",
                        maximumSize - bannerRoom)
{
}

void Resources::ErrorLog::logMessage (const juce::String& message)
{
    const juce::ScopedLock sl (writeLock);
    const auto& file = getLogFile();

    // Trimming to half the limit keeps the copying rare; a message longer than that keeps its start.
    constexpr auto keptSize = maximumSize / 2;
    constexpr auto longestMessage = static_cast<int> (keptSize / 4) - 4; // 4 bytes per character at most

    const auto text = message.length() > longestMessage ? message.substring (0, longestMessage) : message;
    const auto lineSize = static_cast<juce::int64> (text.getNumBytesAsUTF8()) + 2;

    if (file.getSize() + lineSize > maximumSize)
        trimLog (file, keptSize);

    appendLine (file, text);
}

//==============================================================================
Resources::Resources()
    : errorLog (getUserDataFolder().getChildFile ("error-log.txt"))
{
    creationTime = juce::Time::currentTimeMillis();
}

Resources::~Resources()
{
    try
    {
        // getConfigFile takes in what another process added since this one last looked.
        getConfigFile();
        auto& config = *configFile;
        const auto previous = config.getValue ("timeOpened").getLargeIntValue();
        config.setValue ("timeOpened", previous + (juce::Time::currentTimeMillis() - creationTime));
        config.saveIfNeeded();

        favorites.reset();
        availablePresets.clear();
        presetsByCategory.clear();
        configFile.reset();
    }
    catch (...)
    {
    }
}

std::shared_ptr<Resources> Resources::getInstance()
{
    struct Holder
    {
        juce::SpinLock lock;
        std::weak_ptr<Resources> instance;

        std::shared_ptr<Resources> getOrCreate()
        {
            const juce::SpinLock::ScopedLockType sl (lock);

            if (auto existing = instance.lock())
                return existing;

            auto created = std::make_shared<Resources>();
            instance = created;
            return created;
        }
    };

    static Holder holder;
    return holder.getOrCreate();
}

//==============================================================================
Resources::ConfigFile& Resources::getConfigFile()
{
    {
        // Instances built on two threads at once would each open one, the second deleting the
        // first while it is read. Once made, the object stays until this one is destroyed.
        const std::lock_guard<std::mutex> sl (firstUseLock);

        if (configFile == nullptr)
        {
            const auto file = getUserDataFolder().getChildFile ("config");
            const auto problem = findConfigFileProblem (file);

            // A permission or the like keeps out what may be every setting the user made: once
            // that is mended, the next start must find them where they were.
            if (problem.has_value() && problem->unreadable)
            {
                errorLog.logMessage ("the settings file " + file.getFullPathName() + " cannot be read: " + problem->reason
                                     + "; running with default settings, the file is left as it is");
                configFile = std::make_unique<ConfigFile> (file, errorLog, ConfigFile::FileUse::leaveAsItIs);
                return *configFile;
            }

            // Contents refused are kept aside for the user to look at; a fresh file takes their place.
            if (problem.has_value())
            {
                const auto refused = file.getSiblingFile ("config.refused");
                errorLog.logMessage ("settings file set aside as " + refused.getFileName() + ": " + problem->reason);

                if (! file.moveFileTo (refused))
                    file.deleteFile();
            }

            if (! file.existsAsFile())
                file.create();

            configFile = std::make_unique<ConfigFile> (file, errorLog);
            return *configFile;
        }
    }

    // Callers often save at once without changing anything first: let that write what the
    // other process saved meanwhile, not this object's older copy.
    configFile->refresh();
    return *configFile;
}

juce::File Resources::getPresetsFolder()
{
    const std::lock_guard<std::mutex> sl (firstUseLock);

    if (! presetsFolder.isDirectory())
    {
        presetsFolder = getUserDataFolder().getChildFile ("Presets");
        presetsFolder.createDirectory();
    }

    return presetsFolder;
}

std::optional<juce::File> Resources::getPresetFile (const juce::String& relativePath)
{
    const auto folder = getPresetsFolder();
    const auto path = normaliseSeparators (relativePath);

    if (path.isEmpty())
        return folder;

    if (juce::File::isAbsolutePath (path) || path.startsWithChar ('~'))
        return std::nullopt;

    for (const auto& segment : juce::StringArray::fromTokens (path, "/", {}))
        if (segment == "..")
            return std::nullopt;

    const auto file = folder.getChildFile (path);

    if (! file.isAChildOf (folder))
        return std::nullopt;

    // A link inside the folder may point anywhere; what counts is where it leads.
    if (file.exists() && ! juce::File (resolveLinks (file)).isAChildOf (juce::File (resolveLinks (folder))))
        return std::nullopt;

    return file;
}

//==============================================================================
void Resources::reloadPresets (velmora::Processor* validator)
{
    std::map<juce::String, std::vector<FileBackedPreset>> library;

    for (const auto& folder : getPresetsFolder().findChildFiles (juce::File::findDirectories, false, "*"))
    {
        auto files = folder.findChildFiles (juce::File::findFiles, false, "*.vlpreset");
        std::sort (files.begin(), files.end()); // a fixed order for presets of equal names

        auto& presets = library[folder.getFileName()];

        for (const auto& file : files)
        {
            // One unreadable file must not hide the rest of the library: it is listed, unavailable.
            const auto listUnavailable = [&] (const std::string& reason)
            {
                FileBackedPreset broken (Preset (false), file);
                broken.name = file.getFileNameWithoutExtension().toStdString();
                broken.available = false;
                broken.errorString = reason;
                presets.push_back (std::move (broken));
            };

            try
            {
                if (auto preset = FileBackedPreset::load (file, validator))
                    presets.push_back (std::move (*preset));
            }
            catch (const std::exception& e)
            {
                listUnavailable (e.what());
            }
            catch (...)
            {
                listUnavailable ("unknown error");
            }
        }

        std::stable_sort (presets.begin(), presets.end(),
                          [] (const FileBackedPreset& a, const FileBackedPreset& b) { return a.name < b.name; });
    }

    presetsByCategory = std::move (library);
    updateAvailablePresets();
}

void Resources::updateAvailablePresets()
{
    std::vector<FileBackedPreset> list;

    for (const auto& [category, presets] : presetsByCategory)
        for (const auto& preset : presets)
            if (preset.available)
                list.push_back (preset);

    availablePresets = std::move (list);
}

FileBackedPreset Resources::getNextPreset (const juce::File& currentFile)
{
    if (availablePresets.empty())
        updateAvailablePresets();

    if (availablePresets.empty())
        return {};

    const auto found = std::find_if (availablePresets.begin(), availablePresets.end(),
                                     [&] (const FileBackedPreset& p) { return p.getFile() == currentFile; });

    if (found == availablePresets.end() || std::next (found) == availablePresets.end())
        return availablePresets.front();

    return *std::next (found);
}

FileBackedPreset Resources::getPreviousPreset (const juce::File& currentFile)
{
    if (availablePresets.empty())
        updateAvailablePresets();

    if (availablePresets.empty())
        return {};

    const auto found = std::find_if (availablePresets.begin(), availablePresets.end(),
                                     [&] (const FileBackedPreset& p) { return p.getFile() == currentFile; });

    if (found == availablePresets.end())
        return availablePresets.front();

    if (found == availablePresets.begin())
        return availablePresets.back();

    return *std::prev (found);
}

//==============================================================================
juce::ValueTree Resources::readFavorites()
{
    auto& config = getConfigFile();
    auto xml = std::make_unique<juce::XmlElement> ("favorites");

    if (config.containsKey ("favorites"))
    {
        try
        {
            xml = velmora::parseXMLInput (config.getValue ("favorites").toStdString(), configLimits);
        }
        catch (const velmora::XMLInputError&)
        {
            // Unreadable favourites are none.
        }
    }

    return juce::ValueTree::fromXml (*xml);
}

juce::ValueTree Resources::getFavorites()
{
    if (! favorites.has_value())
        favorites = readFavorites();

    return *favorites;
}

bool Resources::isFavorite (const FileBackedPreset& preset)
{
    const auto folder = getPresetsFolder();
    const auto tree = getFavorites();

    for (const auto& child : tree)
        if (folder.getChildFile (normaliseSeparators (child.getProperty ("path", "").toString())) == preset.getFile())
            return true;

    return false;
}

void Resources::setFavorite (const FileBackedPreset& preset, bool shouldBeFavorite)
{
    const auto path = preset.getFile().getRelativePathFrom (getPresetsFolder());

    // The other process may have marked favourites since this one read them: the whole tree is
    // stored, so it must be the one the settings hold now. The cached tree is kept, for its handles.
    auto tree = getFavorites();
    tree.copyPropertiesAndChildrenFrom (readFavorites(), nullptr);

    if (shouldBeFavorite)
    {
        juce::ValueTree entry ("favorite");
        entry.setProperty ("path", path, nullptr);
        tree.appendChild (entry, nullptr);
    }
    else
    {
        for (int i = 0; i < tree.getNumChildren(); ++i)
        {
            if (tree.getChild (i).getProperty ("path", "").toString() == path)
            {
                tree.removeChild (i, nullptr);
                break;
            }
        }
    }

    if (auto xml = tree.createXml())
        getConfigFile().setValue ("favorites", xml.get());
}
