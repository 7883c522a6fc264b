#pragma once

#include "framework/DynamicValue.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <vector>

namespace velmora::test
{
/** The download tests' HTTP server (pack_server.py beside this file) on 127.0.0.1, serving the
    files of a folder. HTTPS when given a certificate and its key. Stopped with the object. */
class PackServer
{
public:
    explicit PackServer (const juce::File& workFolder, const juce::File& certificate = {}, const juce::File& key = {})
        : root (workFolder.getChildFile ("served")), log (workFolder.getChildFile ("requests.log"))
    {
        root.createDirectory();
        const auto portFile = workFolder.getChildFile ("port");
        portFile.deleteFile();

        juce::StringArray args { "/usr/bin/python3", CORVANTIDE_PACK_SERVER, "--root", root.getFullPathName(),
                                 "--port-file", portFile.getFullPathName(), "--log", log.getFullPathName() };

        if (certificate != juce::File())
            args.addArray ({ "--cert", certificate.getFullPathName(), "--key", key.getFullPathName() });

        scheme = certificate != juce::File() ? "https" : "http";

        if (! process.start (args, 0))
            return;

        for (int i = 0; i < 1000 && ! portFile.existsAsFile(); ++i)
            juce::Thread::sleep (10);

        port = portFile.loadFileAsString().trim().getIntValue();
    }

    ~PackServer()
    {
        if (process.isRunning())
            process.kill();
    }

    bool isRunning() const                  { return port > 0; }

    /** The address of a served file, with a query that picks the server's behaviour. */
    juce::String url (const juce::String& fileName, const juce::String& query = {}) const
    {
        return scheme + "://127.0.0.1:" + juce::String (port) + "/" + fileName + (query.isEmpty() ? "" : "?" + query);
    }

    /** Where served files go. */
    juce::File getRoot() const              { return root; }

    /** The requests so far: path, query and Range header of each. */
    std::vector<Value> getRequests() const
    {
        std::vector<Value> requests;
        juce::StringArray lines;
        lines.addLines (log.loadFileAsString());

        for (const auto& line : lines)
            if (line.isNotEmpty())
                requests.push_back (parseJSON (line.toStdString()));

        return requests;
    }

private:
    juce::File root, log;
    juce::String scheme;
    juce::ChildProcess process;
    int port = 0;
};

/** Makes a certificate authority and a certificate for 127.0.0.1 signed by it, with the openssl
    command, in the folder: "<name>-ca.pem", "<name>-server.pem", "<name>-server.key". */
inline bool makeTestAuthority (const juce::File& folder, const juce::String& name)
{
    const auto path = [&] (const juce::String& suffix) { return folder.getChildFile (name + suffix).getFullPathName(); };
    folder.getChildFile (name + "-ext.cnf").replaceWithText ("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");

    const std::vector<juce::StringArray> commands {
        { "openssl", "req", "-x509", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
          "-days", "2", "-subj", "/CN=" + name + " test authority", "-keyout", path ("-ca.key"), "-out", path ("-ca.pem"),
          "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign" },
        { "openssl", "req", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
          "-subj", "/CN=127.0.0.1", "-keyout", path ("-server.key"), "-out", path ("-server.csr") },
        { "openssl", "x509", "-req", "-in", path ("-server.csr"), "-CA", path ("-ca.pem"), "-CAkey", path ("-ca.key"),
          "-CAcreateserial", "-days", "2", "-extfile", path ("-ext.cnf"), "-out", path ("-server.pem") }
    };

    for (const auto& command : commands)
    {
        juce::ChildProcess openssl;

        if (! openssl.start (command, 0) || ! openssl.waitForProcessToFinish (30000) || openssl.getExitCode() != 0)
            return false;
    }

    return true;
}

} // namespace velmora::test
