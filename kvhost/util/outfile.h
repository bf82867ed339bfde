// outfile.h - outputs that never destroy what a user already has.
//
// Every file or folder kvhost writes is made under a temporary name beside
// its target ("TARGET.tmp-PID") and moved over the target only when it is
// complete, in one rename. A run that fails, is interrupted (SIGINT,
// SIGTERM, SIGHUP) or crashes before that leaves the target as it was; the
// temporaries of an interrupted run are removed on the way out.
//
// Functions returning bool give false with *err naming the option (when
// given) and the path.
#pragma once
#include <string>

struct OutFile {
    std::string option;   // "--trace", for messages; may be empty
    std::string target;   // what the user asked for
    std::string temp;     // where it is written meanwhile
    bool is_dir = false;
    bool open = false;    // begun and neither committed nor abandoned
};

// Checks that the target's folder exists and is writable and that the
// target is not a folder (a file) or a file (a folder), then picks the
// temporary name. A folder output's temporary folder is made here.
bool out_begin(OutFile *o, const std::string &option, const std::string &target, bool is_dir,
               std::string *err);

// Moves the temporary over the target. A folder replaces the earlier
// folder of that name as one step (the old one is removed afterwards).
bool out_commit(OutFile *o, std::string *err);

// Removes the temporary; the target stays as it was.
void out_abandon(OutFile *o);

// Removes the temporaries of every output not yet committed, for a process
// about to end at once (_exit) without unwinding.
void out_abandon_all();

// True when both paths name the same existing file (by device and inode,
// so "./a" and "a", or a link, count as the same).
bool out_same_file(const std::string &a, const std::string &b);
