#pragma once

// True when the system runs in the emulator (its marker file exists).
bool runsInEmulator();
