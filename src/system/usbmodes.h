#pragma once

// The developer USB mode in the USB mode daemon: hidden while remote login is
// off, made available again with the modes it had when it was hidden.
class UsbModes
{
public:
    // Hides the developer mode (`enabled` false), moving the current and the
    // default mode away from it, or makes it available again.
    bool setDeveloperModeEnabled(bool enabled);

    // First-run set-up: hides the developer mode outside the emulator.
    void initialize();
};
