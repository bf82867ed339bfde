// outfile.h - outputs that never destroy what a user already has.
//
// Every file or folder kvhost writes is made under a temporary name beside
// its target, TARGET.kvhost-tmp-PID-RANDOM: made anew (O_EXCL, mkdir),
// never through a link, under a name no other user can guess (64 random
// bits), a folder open to the user alone until it is complete. It is moved
// over the target only when complete, in one rename. A run that fails, is
// interrupted (SIGINT, SIGTERM, SIGHUP, SIGQUIT) or crashes before that
// leaves the target as it was; the temporaries of an interrupted run are
// removed on the way out, and those of a run killed outright (its process
// gone) by the next run that writes the same target, with a note.
//
// A folder output is replaced whole, so kvhost replaces only a folder it
// made itself: each one it writes holds a mark (OUT_MARK) listing what it
// wrote there. An existing folder is taken when it is empty, or when its
// mark lists everything in it; any other is refused before the run.
//
// Functions returning bool give false with *err naming the option (when
// given) and the path.
#pragma once
#include <string>
#include <vector>

// The mark of a folder kvhost wrote: one line of explanation, then each
// file it wrote there, a relative path a line.
#define OUT_MARK ".kvhost-output"

struct OutFile {
    std::string option;   // "--trace", for messages; may be empty
    std::string target;   // what the user asked for
    std::string temp;     // where it is written meanwhile
    std::string side;     // a scratch file beside temp (out_side), gone with it
    bool is_dir = false;
    bool open = false;                // begun and neither committed nor abandoned
    std::vector<std::string> names;   // a folder's files, for its mark (out_dir_add)
};

// Checks that the target's folder exists and is writable, that the target
// is not a folder (a file) or a file (a folder), and that a folder target
// is new, empty or one kvhost made; then picks the temporary name and makes
// it (a folder output's temporary is a folder).
bool out_begin(OutFile *o, const std::string &option, const std::string &target, bool is_dir, std::string *err);

// A folder output: `name` (relative, '/' between folders) was written under
// o->temp, to be listed in the folder's mark.
void out_dir_add(OutFile *o, const std::string &name);

// A folder output: writes the file `name` (relative, '/' between folders,
// checked by the caller to hold no '..') under o->temp and lists it for the
// mark. Each folder on the way is opened beneath the one before it, made
// when missing, and never through a link; the file is new (O_EXCL), so
// nothing already there, a link included, is written through. False with
// *err = "TEMP/NAME: reason" (out_user_text gives the target's name).
bool out_dir_write(OutFile *o, const std::string &name, const void *data, size_t size, std::string *err);

// A scratch file beside the temporary, TEMP + suffix, made empty now and
// removed with the temporary on commit, abandon and signals (a helper
// program's log). Its path, or "" with *err set.
std::string out_side(OutFile *o, const std::string &suffix, std::string *err);

// Moves the temporary over the target. A folder replaces the earlier
// folder of that name as one step (the old one is removed afterwards).
bool out_commit(OutFile *o, std::string *err);

// Removes the temporary; the target stays as it was.
void out_abandon(OutFile *o);

// Removes the temporaries of every output not yet committed, for a process
// about to end at once (_exit) without unwinding. Async-signal-safe: a
// fault handler may call it.
void out_abandon_all();

// Installs the handlers that remove the temporaries when SIGINT, SIGTERM,
// SIGHUP or SIGQUIT ends the process, and ignores SIGXFSZ (a write past
// `ulimit -f` then fails with EFBIG and is reported). out_begin does it
// before its first temporary; a caller that installs handlers of its own
// for some of these calls it first, so these never replace them.
void out_install_signal_handlers();

// True when both paths name the same existing file (by device and inode,
// so "./a" and "a", or a link, count as the same).
bool out_same_file(const std::string &a, const std::string &b);

// `msg` with the temporary's name replaced by the target's: the user knows
// the file by the name they gave.
std::string out_user_text(const OutFile &o, std::string msg);

// An input or output path of a command, for out_check_apart.
struct OutPath {
    std::string what;   // how messages name it: "--trace", "the module", "the card folder"
    std::string path;
    bool is_dir = false;
};

// Before anything runs: no output may be an input, hold one (a folder
// output replaced whole) or lie inside an input folder, and no two outputs
// may be the same or one inside the other. Empty paths are skipped.
bool out_check_apart(const std::vector<OutPath> &outputs, const std::vector<OutPath> &inputs, std::string *err);
