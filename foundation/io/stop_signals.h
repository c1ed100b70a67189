// Named temporary files and the signals that stop a run. A temporary
// output file that has a name (while it is written beside its target, or
// in the moment between naming and renaming it) would outlive a run that a
// signal ends; these keep that from happening, for every thread of the
// process, whichever of them the signal lands on.
//
// The writing thread opens a naming window around every step that gives a
// temporary a name, renames it or removes it, and makes only system calls
// inside it: a handler waiting on another thread may have interrupted it
// holding a lock (the allocator's) that anything more could need. The ending signals are held
// back on that thread meanwhile, and a signal that lands on any other
// thread waits in the handler until the window has closed: the rename or
// the removal is finished first. The handler then removes the temporary
// still registered as pending, if any, and lets the signal end the process
// as it would have.
#pragma once

#include <csignal>
#include <string>

// Installs the handler, once per process, for each ending signal (SIGINT,
// SIGTERM, SIGHUP and the others whose default is to end the process)
// whose action is still the default; an ignored or handled signal is left
// alone.
void watchStopSignals();

// Open while it lives: the ending signals are blocked on this thread, and
// a handler running on another thread waits for the window to close.
// Windows may nest and may be open on several threads at once.
struct NamingWindow {
    NamingWindow();
    ~NamingWindow();
    NamingWindow(const NamingWindow&) = delete;
    NamingWindow& operator=(const NamingWindow&) = delete;
    sigset_t previous;
};

// The named temporary that a stop removes: set once the file exists,
// cleared once it is renamed or removed, both inside a naming window. A
// name longer than PATH_MAX is not kept.
void setPendingTemporary(const std::string& name);
void clearPendingTemporary();
