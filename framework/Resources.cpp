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
