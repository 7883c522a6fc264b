#pragma once

#include <memory>

/**
    The per-process shared resources: one object exists while anyone holds it, shared by every
    instance of the plug-in in one host.
*/
class Resources
{
public:
    Resources();
    ~Resources();

    /** The live object, or a new one when every earlier holder has released it. Any thread. */
    static std::shared_ptr<Resources> getInstance();

private:
    Resources (const Resources&) = delete;
    Resources& operator= (const Resources&) = delete;
};
