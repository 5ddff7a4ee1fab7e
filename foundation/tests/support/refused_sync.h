#pragma once

// A test program that links support/refused_sync.cpp has the C library's
// fsync replaced by one that, while a refused_directory_sync lives, fails
// the sync of any directory with EIO, as a file system whose device has
// failed answers it; every other sync is the kernel's. No file system of
// these machines fails a directory's sync on demand, while the rename
// before it goes through.
class refused_directory_sync {
public:
    refused_directory_sync();
    ~refused_directory_sync();
    refused_directory_sync(const refused_directory_sync&) = delete;
    refused_directory_sync& operator=(const refused_directory_sync&) = delete;

    // The syncs refused so far.
    static int refused();
};
