#pragma once

// How long a test waits for something that should come: a frame, a line, a
// state, a process ready or gone. Such a wait returns as soon as its condition
// holds, so a passing test pays nothing for a long limit; the limit only has to
// lie beyond anything a machine busy with other builds, CPU burners and the
// sanitizers can take. A check that something does NOT come passes its own short
// wait instead: there a short wait can only miss a fault, never fail a sound run.
inline constexpr int kPatientWaitMs = 60000;

// A delay or period that no test sees end by itself: far beyond anything a test
// waits for, so the test ends it when it chooses.
inline constexpr int kHeldOpenMs = 10 * kPatientWaitMs;
inline constexpr int kHeldOpenSeconds = kHeldOpenMs / 1000;
