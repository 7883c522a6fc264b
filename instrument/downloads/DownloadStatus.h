#pragma once

/** Where a download stands. The page uses the same names and numbers. */
enum class DownloadStatus : int
{
    Queued      = 0,    // created, or about to (re)start
    Downloading = 1,    // the transfer runs
    Extracting  = 2,    // complete and verified; being moved and unpacked
    Complete    = 3,    // unpacked into the target's folder
    Cancelled   = 4,    // stopped on a cancel request or at shut-down
    Error       = 5,    // connection, answer, write, verification, size, move or unpack failure
    Retrying    = 6,    // a retry was asked for and waits for the queue to start it
    NoFreeSpace = 7,    // the download or its content would not fit on the target's volume
    Paused      = 8,    // stopped on a pause request; can continue where it stopped
    Verifying   = 9     // all bytes received; the digest is being compared
};
