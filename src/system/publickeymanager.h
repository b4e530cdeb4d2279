#pragma once

// Trusts the developer-mode package signing keys and restarts the certificate loader.
class PublicKeyManager
{
public:
    PublicKeyManager();
    virtual ~PublicKeyManager();

    // Blocks until both steps are done; true when the keys are trusted and the
    // certificate loader was restarted without an error reply.
    virtual bool trustPublicKeys();
};
