#include "framework/Resources.h"

#include <juce_core/juce_core.h>

Resources::Resources() = default;
Resources::~Resources() = default;

std::shared_ptr<Resources> Resources::getInstance()
{
    struct Holder
    {
        juce::SpinLock lock;
        std::weak_ptr<Resources> instance;
    };

    static Holder holder;
    const juce::SpinLock::ScopedLockType sl (holder.lock);

    if (auto existing = holder.instance.lock())
        return existing;

    auto created = std::make_shared<Resources>();
    holder.instance = created;
    return created;
}

juce::File Resources::getPresetsFolder()
{
    const auto base = juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".config").getFullPathName());
    auto folder = juce::File (base).getChildFile ("velmora/corvantide piano tavik/Presets");
    folder.createDirectory();
    return folder;
}

void Resources::reloadPresets (velmora::Processor*) {}
bool Resources::isFavorite (const FileBackedPreset&) { return false; }
void Resources::setFavorite (const FileBackedPreset&, bool) {}
