#pragma once

class UsbModes;

// Lets SSH in from outside: the firewall rule for the SSH port, and remote
// login in the password manager, which the developer USB mode follows.
class RemoteConnection
{
public:
    explicit RemoteConnection(UsbModes &usbModes);

    // Puts the rule that accepts TCP port 22 in place, or takes it away.
    bool setSshPortAccepted(bool accept);
    // Switches remote login, stopping the SSH daemons when switching off.
    bool setRemoteLoginEnabled(bool enable);

private:
    UsbModes &m_usbModes;
};
