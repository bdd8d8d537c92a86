#pragma once

// The program's icons and flags live in a resource compiled into a static library.
// A linker keeps an object file of a static library only when something refers to
// it, so the resource's own registration would be dropped silently; calling this
// refers to it and registers it. Safe to call more than once.
void InitResources();
