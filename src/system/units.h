#pragma once

#include "peerreply.h"

// True for a method return; warns about an error reply or an invalid message.
bool checkReply(const PeerReply<> &reply);
