// The unit root: the one host directory that holds every piece of state of a simulated unit
// (drives, NVRAM image, application parameters, log).
#pragma once

#include <string>

#include "platform/kernel/kernel.h"

// The unit root in use: the one given to unitRootPrepare, otherwise env UNIT_ROOT (default
// "./unit"), as an absolute path.
const std::string& unitRoot();

// Makes the unit root when it is missing (a copy of the built-in default configuration
// DL_DEFAULT_CONFIG_DIR), adds any missing drive folder and the log folder, makes it the unit
// root of this process and sets the rtos name prefix from a short hash of its real path, so that
// units on one host never share named objects. nullptr: env UNIT_ROOT or "./unit". False (with a
// line on standard error) when the root cannot be made. It also makes the root's name log the
// rtos name log (see below).
bool unitRootPrepare(const char* root);

// Only the first step of unitRootPrepare: a missing root becomes a copy of the default
// configuration, made aside and renamed into place; nothing else of this process changes (for
// those who set up a root for a unit process before it starts). False when it cannot be made.
bool unitRootMakeFromDefault(const std::string& root);

// For outside tools of a unit: makes an existing unit root the unit root of this process (name
// prefix and name log as unitRootPrepare does) but never makes one. False, with "<tool>: no unit
// at <root>" on standard error, when root (nullptr: env UNIT_ROOT or "./unit") is no unit root.
bool unitRootAttach(const char* root, const char* tool);

// True while a unit process of the root runs (it holds its lock "log/rvt_<n>.lock").
bool unitRootHasRunningUnit(const std::string& root);

// Named objects: every one a process of the root creates is logged in unitRootNameLog(root).
// unitRootPrepare first removes those of earlier processes of the root that no longer run, and a
// process removes its own at exit. The name log of a root (its real path).
std::string unitRootNameLog(const std::string& root);
// Removes every named object logged under a root, whoever made it (tests, at teardown, once the
// processes of the root have ended). Call it before the root itself is removed. Returns how many
// were removed, -1 when the log cannot be read.
int unitRootCleanup(const std::string& root);

// The rtos name prefix derived from a root ("u" and 8 hex digits) and the root's secret key of
// its names ("log/names_key", made by unitRootPrepare, readable by its owner alone, so another
// user cannot know the names first); for outside tools.
std::string unitRootPrefix(const std::string& rootRealPath);
// Makes the named objects of the unit at a root (its real path) the ones this process opens:
// the root's name prefix, and the root's owner as the user whose objects a process of root may
// join besides its own (see rtosSetNameOwner). unitRootPrepare does this; outside tools that
// only reach a unit's objects call it themselves.
void unitRootUseNames(const std::string& rootRealPath);

// The built-in default configuration folder.
const char* unitDefaultConfigDir();
