#pragma once

// The permissions file in the default user's home that lets the UI test tool
// preload its driver hook into the apps it tests.
class AutoTestPreload
{
public:
    // Writes the file (`enable`) or removes it.
    bool setGranted(bool enable);
};
