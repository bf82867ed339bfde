// test_outputs.cpp - nothing a user has is lost to a run, and every
// failure says why. Each table row runs kvhost in a folder of its own and
// checks the exit status, the message, that every file that was there
// before is byte for byte as it was, and that no temporary is left:
// output folders of every kind, odd names through the recording, write
// failures on a full file system, encoders that fail or stop, renamed
// module copies, and the limits of the inputs.
#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "edge_helpers.h"
#include "test_files.h"

namespace fs = std::filesystem;
using edge_test::kvhost;
using edge_test::Outcome;

namespace {

using test_files::scratch_dir;

// A fresh, empty folder for one row.
std::string case_dir(const std::string &name)
{
    std::string dir = scratch_dir() + "/" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Every regular file under `dir` with its bytes; a large (sparse) one by
// its size and time of change instead.
std::map<std::string, std::vector<uint8_t>> snapshot(const std::string &dir)
{
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file())
            continue;
        std::string name = fs::relative(e.path(), dir).string();
        if (e.file_size() > (16u << 20)) {
            std::string id =
                std::to_string(e.file_size()) + "@" + std::to_string(e.last_write_time().time_since_epoch().count());
            files[name] = std::vector<uint8_t>(id.begin(), id.end());
        } else {
            files[name] = test_files::read_bytes(e.path().string());
        }
    }
    return files;
}

// Files a failed or finished run must not leave: temporaries (kvhost's,
// TARGET.kvhost-tmp-PID-RANDOM, and the names they once had) and logs.
std::vector<std::string> leftovers(const std::string &dir)
{
    std::vector<std::string> found;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n.find("tmp-") != std::string::npos || n.find("old-") != std::string::npos)
            found.push_back(e.path().string());
    }
    return found;
}

void write_text(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// The checks every failing row shares.
void expect_refused(const Outcome &r, int status, const std::string &message, const std::string &dir,
                    const std::map<std::string, std::vector<uint8_t>> &before)
{
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << "wanted: " << message << "\ngot: " << r.err;
    EXPECT_TRUE(snapshot(dir) == before) << "a file that was there before changed or went";
    EXPECT_EQ(leftovers(dir), std::vector<std::string>());
}

// ---- output folders ------------------------------------------------------------

// Each row gets a folder holding a copy of the card ("card"), of the native
// module ("mod/demo.so") and whatever its setup adds, and runs from there
// (to 1.5 s: the first frames).
struct FolderCase {
    const char *name;
    void (*setup)(const std::string &dir);
    std::vector<std::string> args;   // after "run --headless --card card --shutdown-at 1500"
    int status;
    const char *message;   // in stderr when refused; in stdout when it runs
};

void nothing(const std::string &) {}
void empty_folder(const std::string &d) { fs::create_directories(d + "/fr"); }
void users_folder(const std::string &d)
{
    fs::create_directories(d + "/fr");
    write_text(d + "/fr/notes.txt", "the user's own notes\n");
}
// A folder an earlier run wrote, then the user's file put into it.
void marked_folder(const std::string &d)
{
    Outcome r = kvhost(
        {"run", "--headless", "--card", "card", "--shutdown-at", "1500", "--frames", "fr", "mod/demo.so"}, {}, d);
    ASSERT_EQ(r.status, 0) << r.err;
}
void marked_folder_with_users_file(const std::string &d)
{
    marked_folder(d);
    write_text(d + "/fr/notes.txt", "the user's own notes\n");
}
void file_in_the_way(const std::string &d) { write_text(d + "/fr", "a file, not a folder\n"); }
void two_names_of_one_file(const std::string &d)
{
    write_text(d + "/x", "one file\n");
    fs::create_hard_link(d + "/x", d + "/y");
}

// As long as a name may be: its temporary is cut short to fit beside it.
const std::string longest_name(250, 'n');
const std::string longest_line = "trace          " + longest_name + " (";

const FolderCase folder_cases[] = {
    {"new folder", nothing, {"--frames", "fr"}, 0, "frames         fr ("},
    {"empty folder", empty_folder, {"--frames", "fr"}, 0, "frames         fr ("},
    {"folder an earlier run wrote", marked_folder, {"--frames", "fr"}, 0, "frames         fr ("},
    {"folder of the user's files",
     users_folder,
     {"--frames", "fr"},
     1,
     "--frames: 'fr' is a folder kvhost did not make, and it is not empty (it holds 'notes.txt')"},
    {"earlier run's folder the user added to",
     marked_folder_with_users_file,
     {"--frames", "fr"},
     1,
     "--frames: 'fr' was written by kvhost, but it now also holds 'notes.txt', which kvhost did not write"},
    {"a file where the folder goes", file_in_the_way, {"--frames", "fr"}, 1, "--frames: 'fr' is a file, not a folder"},
    {"the card folder", nothing, {"--frames", "card"}, 1, "--frames 'card' is the card folder 'card'"},
    {"the card folder through a path of its own",
     nothing,
     {"--frames", "./mod/../card"},
     1,
     "--frames './mod/../card' is the card folder 'card'"},
    {"the folder holding the module",
     nothing,
     {"--frames", "mod"},
     1,
     "--frames 'mod' holds the module 'mod/demo.so': an output folder is replaced whole"},
    {"a folder inside the card",
     nothing,
     {"--frames", "card/KV/fr"},
     1,
     "--frames 'card/KV/fr' lies inside the card folder 'card', which the run reads"},
    {"the trace inside the frames folder",
     empty_folder,
     {"--frames", "fr", "--trace", "fr/t.jsonl"},
     1,
     "--trace 'fr/t.jsonl' lies inside the --frames folder 'fr', which is replaced whole when the run ends"},
    {"the contact sheet inside the frames folder",
     nothing,
     {"--frames", "fr", "--contact-sheet", "fr/s.png", "--sheet-at", "100"},
     1,
     "--contact-sheet 'fr/s.png' lies inside the --frames folder 'fr'"},
    {"the trace over a card file",
     nothing,
     {"--trace", "card/KV/kov.raw"},
     1,
     "--trace 'card/KV/kov.raw' lies inside the card folder 'card'"},
    {"the WAV over the module",
     nothing,
     {"--wav", "mod/demo.so"},
     1,
     "--wav 'mod/demo.so' is the module 'mod/demo.so', which it would overwrite"},
    {"one name for two outputs",
     nothing,
     {"--trace", "x", "--wav", "./x"},
     1,
     "'./x' is given for two outputs, --trace and --wav"},
    {"the current folder", nothing, {"--frames", "."}, 1, "--frames '.' holds the module 'mod/demo.so'"},
    {"a trace named as long as a name may be",
     nothing,
     {"--frames", "fr", "--trace", longest_name},
     0,
     longest_line.c_str()},
    {"a trace inside a file",
     file_in_the_way,
     {"--trace", "fr/t.jsonl"},
     1,
     "--trace: 'fr/t.jsonl' cannot be written: 'fr' is a file, not a folder"},
    {"two names of one file for two outputs",
     two_names_of_one_file,
     {"--trace", "x", "--wav", "y"},
     1,
     "--wav 'y' is the same file as --trace 'x' (a link); give two separate files"},
};

TEST(OutputFolders, ReplacesOnlyAFolderKvhostMadeAndKeepsOutputsApartFromInputs)
{
    for (const FolderCase &c : folder_cases) {
        SCOPED_TRACE(c.name);
        std::string dir = case_dir(std::string("folder_") + std::to_string(&c - folder_cases));
        fs::copy(CARD_DIR, dir + "/card", fs::copy_options::recursive);
        fs::create_directories(dir + "/mod");
        fs::copy_file(DEMO_SO_PATH, dir + "/mod/demo.so");
        c.setup(dir);
        auto before = snapshot(dir);
        std::vector<std::string> args = {"run", "--headless", "--card", "card", "--shutdown-at", "1500"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("mod/demo.so");
        Outcome r = kvhost(args, {}, dir);
        if (c.status != 0) {
            expect_refused(r, c.status, c.message, dir, before);
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_TRUE(fs::exists(dir + "/fr/frame-00001.png"));
        EXPECT_TRUE(fs::exists(dir + "/fr/.kvhost-output"));
        // Made open to the user alone, it is given the usual mode once done.
        mode_t mask = umask(022);
        umask(mask);
        EXPECT_EQ(int(fs::status(dir + "/fr").permissions() & fs::perms::all), int(0777 & ~mask));
        for (const auto &e : fs::directory_iterator(dir + "/fr")) {
            std::string n = e.path().filename().string();
            EXPECT_TRUE(n == ".kvhost-output" || n.compare(0, 6, "frame-") == 0) << n;
        }
        EXPECT_EQ(leftovers(dir), std::vector<std::string>());
    }
}

// The source extraction is a folder output too: written whole or not at
// all, over nothing but an earlier extraction.
TEST(OutputFolders, ExtractsSourcesOnlyIntoANewEmptyOrEarlierExtraction)
{
    std::string dir = case_dir("extract");
    fs::copy_file(DEMO_MO_PATH, dir + "/demo.mo");
    Outcome r = kvhost({"inspect", "--extract-source", "src", "demo.mo"}, {}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string one = dir + "/src/modules/demo/demo_task.cpp";
    auto first = test_files::read_bytes(one);
    ASSERT_FALSE(first.empty());
    write_text(one, "changed by hand");
    r = kvhost({"inspect", "--extract-source", "src", "demo.mo"}, {}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test_files::read_bytes(one), first) << "an earlier extraction is replaced whole";

    write_text(dir + "/src/mine.txt", "mine");
    auto before = snapshot(dir);
    r = kvhost({"inspect", "--extract-source", "src", "demo.mo"}, {}, dir);
    expect_refused(r, 1, "--extract-source: 'src' was written by kvhost, but it now also holds 'mine.txt'", dir,
                   before);
    fs::create_directories(dir + "/other");
    write_text(dir + "/other/notes", "notes");
    before = snapshot(dir);
    r = kvhost({"inspect", "--extract-source", "other", "demo.mo"}, {}, dir);
    expect_refused(r, 1, "--extract-source: 'other' is a folder kvhost did not make", dir, before);
    r = kvhost({"inspect", "--extract-source", ".", "demo.mo"}, {}, dir);
    expect_refused(r, 1, "--extract-source '.' holds the module file 'demo.mo'", dir, before);
    r = kvhost({"inspect", "--extract-source", "other/..", "demo.mo"}, {}, dir);
    expect_refused(r, 1, "--extract-source 'other/..' holds the module file 'demo.mo'", dir, before);
}

// A link in or at the extraction's folder sends nothing out of it: a
// folder holding a link is not one kvhost wrote, and a link named as the
// folder is replaced by the folder, never written through.
struct ExtractLinkCase {
    const char *name;
    const char *setup;   // shell commands in the row's folder, which holds demo.mo and outside/keep
    const char *dir;     // --extract-source
    int status;
    const char *message;   // in stderr when refused
};

const ExtractLinkCase extract_link_cases[] = {
    {"a subfolder that is a link out", "mkdir src && ln -s ../outside src/modules", "src", 1,
     "--extract-source: 'src' is a folder kvhost did not make, and it is not empty (it holds 'modules')"},
    {"an earlier extraction whose subfolder became a link out",
     "K=$KVHOST; $K inspect --extract-source src demo.mo >/dev/null && rm -r src/modules && ln -s ../outside "
     "src/modules",
     "src", 1, "--extract-source: 'src' was written by kvhost, but it now also holds 'modules'"},
    {"the folder named through a link", "mkdir empty && ln -s empty lnk", "lnk", 0, ""},
};

TEST(OutputFolders, ExtractionWritesNothingThroughALink)
{
    for (const ExtractLinkCase &c : extract_link_cases) {
        SCOPED_TRACE(c.name);
        std::string dir = case_dir(std::string("extract_link_") + std::to_string(&c - extract_link_cases));
        fs::copy_file(DEMO_MO_PATH, dir + "/demo.mo");
        fs::create_directories(dir + "/outside");
        write_text(dir + "/outside/keep", "the user's file\n");
        test_files::Command set = test_files::run("cd " + test_files::shell_quote(dir) + " && KVHOST=" +
                                                  test_files::shell_quote(KVHOST_PATH) + " && " + c.setup);
        ASSERT_EQ(set.status, 0) << set.output;
        auto outside = snapshot(dir + "/outside");
        Outcome r = kvhost({"inspect", "--extract-source", c.dir, "demo.mo"}, {}, dir);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << "wanted: " << c.message << "\ngot: " << r.err;
        EXPECT_TRUE(snapshot(dir + "/outside") == outside) << "written through the link";
        EXPECT_EQ(leftovers(dir), std::vector<std::string>());
        if (c.status == 0) {
            EXPECT_FALSE(fs::is_symlink(dir + "/" + c.dir));
            EXPECT_TRUE(fs::exists(dir + "/" + c.dir + "/modules/demo/demo_task.cpp"));
            EXPECT_TRUE(fs::is_empty(dir + "/empty"));
        }
    }
}

// A temporary's name already taken, by a file of the user's or by a link
// planted in a shared folder, is left alone: the run takes another name
// and writes nothing through the link. The shell makes the names with its
// own process id, which kvhost keeps (exec).
struct TakenCase {
    const char *name;
    const char *plant;    // shell commands; $$ is kvhost's process id
    const char *option;   // the output, named out
};

const TakenCase taken_cases[] = {
    {"a user's file at the trace's temporary", "echo mine > out.tmp-$$", "--trace"},
    {"a link to the user's file at the WAV's temporary", "ln -s victim out.tmp-$$", "--wav"},
    {"a user's folder at the frames' temporary", "mkdir out.tmp-$$ && echo mine > out.tmp-$$/notes", "--frames"},
    // The name now has a random part: a link at the pattern with this
    // very run's process id is another's file, never the run's own.
    {"a link at the trace's temporary's pattern", "ln -s victim out.kvhost-tmp-$$-0123456789abcdef", "--trace"},
    {"a link at the frames' temporary's pattern", "ln -s victim out.kvhost-tmp-$$-0000000000000000", "--frames"},
};

TEST(OutputFolders, ATemporarysNameAlreadyTakenIsLeftAlone)
{
    for (const TakenCase &c : taken_cases) {
        SCOPED_TRACE(c.name);
        std::string dir = case_dir(std::string("taken_") + std::to_string(&c - taken_cases));
        write_text(dir + "/victim", "the user's file\n");
        test_files::Command r = test_files::run(
            "cd " + test_files::shell_quote(dir) + " && sh -c " +
            test_files::shell_quote(std::string(c.plant) + " && exec " + test_files::shell_quote(KVHOST_PATH) +
                                    " run --headless --shutdown-at 1500 " + c.option + " out"));
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(test_files::read_text(dir + "/victim"), "the user's file\n") << "written through the link";
        std::vector<std::string> left = leftovers(dir);
        ASSERT_EQ(left.size(), 1u) << "the planted name alone";
        fs::path planted = left[0];
        if (fs::is_symlink(planted))
            EXPECT_EQ(fs::read_symlink(planted), "victim");
        else if (fs::is_directory(planted))
            EXPECT_EQ(test_files::read_text((planted / "notes").string()), "mine\n");
        else
            EXPECT_EQ(test_files::read_text(planted.string()), "mine\n");
        EXPECT_TRUE(fs::exists(dir + "/out")) << "the output was not written";
        EXPECT_FALSE(fs::is_symlink(dir + "/out"));
    }
}

// ---- interrupted runs -------------------------------------------------------------

// kvhost started in `dir` with `args`, its output to /dev/null and no core
// file (SIGQUIT would leave one), for a test to signal; its process id.
pid_t start_in(const std::string &dir, const std::vector<std::string> &args)
{
    std::vector<char *> argv = {const_cast<char *>(KVHOST_PATH)};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        execv(KVHOST_PATH, argv.data());
        _exit(127);
    }
    return pid;
}

// Stopped by a signal midway, a run leaves every earlier output as it was
// and no temporary: a half-written frames folder, trace, WAV, sheet,
// profile or film included.
const std::vector<std::string> interrupted_runs[] = {
    {"run", "--headless", "--frames", "fr", "--trace", "t.jsonl", "--wav", "s.wav", "--contact-sheet", "c.png",
     "--sheet-at", "100,90000"},
    {"profile", "--json", "p.json", "--plot", "p.png", DEMO_MO_PATH},
    {"run", "--record", "r.gif"},
};

TEST(Interrupted, LeavesEveryEarlierOutputAndNoTemporary)
{
    for (const std::vector<std::string> &args : interrupted_runs) {
        for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
            SCOPED_TRACE(args[1] + " " + args[2] + ", " + strsignal(sig));
            std::string dir = case_dir("interrupted_" + std::to_string(&args - interrupted_runs));
            for (const char *f : {"t.jsonl", "s.wav", "c.png", "p.json", "p.png", "r.gif"})
                write_text(dir + "/" + f, std::string("an earlier ") + f);
            fs::create_directories(dir + "/fr");
            write_text(dir + "/fr/.kvhost-output", "kvhost wrote this folder\nframe-00001.png\n");
            write_text(dir + "/fr/frame-00001.png", "an earlier frame");
            auto before = snapshot(dir);
            pid_t pid = start_in(dir, args);
            ASSERT_GT(pid, 0);
            // Until its temporaries are there, and a little longer.
            for (int i = 0; i < 200 && leftovers(dir).empty(); i++)
                usleep(20000);
            EXPECT_FALSE(leftovers(dir).empty()) << "the run never began its outputs";
            usleep(500000);
            kill(pid, sig);
            int st = 0;
            waitpid(pid, &st, 0);
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << "status " << st;
            EXPECT_TRUE(snapshot(dir) == before) << "an earlier output changed or went";
            EXPECT_EQ(leftovers(dir), std::vector<std::string>());
        }
    }
}

// Signalled as it starts, while its temporaries are being made: each is
// made with the signals held off and entered for removal at once, so
// none is left. A race, so many tries at spread times; the fault showed in
// about one try in a hundred.
TEST(Interrupted, AsItStartsLeavesNoTemporary)
{
    std::string dir = case_dir("interrupted_at_start");
    for (int i = 0; i < 150; i++) {
        pid_t pid =
            start_in(dir, {"run", "--headless", "--shutdown-at", "300", "--trace", "t", "--wav", "w", "--frames", "f"});
        ASSERT_GT(pid, 0);
        usleep(useconds_t(i % 50) * 1000);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(leftovers(dir), std::vector<std::string>());
}

// A temporary left by a run that was killed outright (its process gone) is
// removed by the next run that writes the same target, with a note naming
// it; one of a live process, or of another user, is left alone, as is
// anything only like the pattern. A planted link is removed, never
// followed.
pid_t dead_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

struct LeftoverCase {
    const char *name;
    const char *plant;   // shell commands; PID stands for the process id, $$ for kvhost's
    bool live;           // PID is a kvhost still running, else a process that is gone
    bool removed;
    const char *note;   // "" for none
};

const LeftoverCase leftover_cases[] = {
    {"a killed run's trace temporary", "echo half > t.kvhost-tmp-PID-00000000000000aa", false, true,
     "kvhost: note: removed 't.kvhost-tmp-PID-00000000000000aa', which an earlier run writing 't' left behind"},
    {"a killed run's frames folder",
     "mkdir fr.kvhost-tmp-PID-00000000000000bb && echo x > fr.kvhost-tmp-PID-00000000000000bb/f", false, true,
     "removed 'fr.kvhost-tmp-PID-00000000000000bb'"},
    {"a killed run's recording log", "echo log > w.kvhost-tmp-PID-00000000000000cc.log", false, true,
     "removed 'w.kvhost-tmp-PID-00000000000000cc.log'"},
    {"a killed run's replaced folder", "mkdir fr.kvhost-old-PID-00000000000000dd", false, true,
     "removed 'fr.kvhost-old-PID-00000000000000dd'"},
    {"a link at a killed run's name", "ln -s victim t.kvhost-tmp-PID-00000000000000ee", false, true,
     "removed 't.kvhost-tmp-PID-00000000000000ee'"},
    {"a live run's temporary", "echo busy > t.kvhost-tmp-PID-00000000000000ff", true, false, ""},
    {"another target's temporary", "echo other > tt.kvhost-tmp-PID-0000000000000011", false, false, ""},
    {"a short random part", "echo mine > t.kvhost-tmp-PID-00aa", false, false, ""},
};

TEST(Leftovers, OfAKilledRunAreRemovedByTheNextRunWithANote)
{
    for (const LeftoverCase &c : leftover_cases) {
        SCOPED_TRACE(c.name);
        std::string dir = case_dir(std::string("leftover_") + std::to_string(&c - leftover_cases));
        write_text(dir + "/victim", "the user's file\n");
        // A live run: one that computes until it is killed.
        pid_t live = c.live ? start_in(dir, {"run", "--headless", "--max-compute-seconds", "600", "--select",
                                             "Ends/Spin", FIXTURE_DIR "/ends.so"})
                            : 0;
        std::string pid = std::to_string(c.live ? live : dead_pid());
        std::string plant = c.plant;
        for (size_t at; (at = plant.find("PID")) != std::string::npos;)
            plant.replace(at, 3, pid);
        ASSERT_EQ(test_files::run("cd " + test_files::shell_quote(dir) + " && " + plant).status, 0);
        std::string name = plant.substr(plant.find_last_of(' ') + 1);
        size_t slash = name.find('/');
        if (slash != std::string::npos)
            name = name.substr(0, slash);
        Outcome r = kvhost(
            {"run", "--headless", "--shutdown-at", "1500", "--trace", "t", "--wav", "w", "--frames", "fr"}, {}, dir);
        if (live) {
            kill(live, SIGTERM);
            waitpid(live, nullptr, 0);
        }
        EXPECT_EQ(r.status, 0) << r.err;
        std::string note = c.note;
        for (size_t at; (at = note.find("PID")) != std::string::npos;)
            note.replace(at, 3, pid);
        if (*c.note)
            EXPECT_NE(r.err.find(note), std::string::npos) << "wanted: " << note << "\ngot: " << r.err;
        else
            EXPECT_EQ(r.err.find("removed"), std::string::npos) << r.err;
        EXPECT_EQ(fs::exists(fs::symlink_status(dir + "/" + name)), !c.removed) << name;
        EXPECT_EQ(test_files::read_text(dir + "/victim"), "the user's file\n") << "written through the link";
        EXPECT_TRUE(fs::exists(dir + "/t") && fs::exists(dir + "/w") && fs::exists(dir + "/fr/frame-00001.png"));
    }
}

// ---- names through the recording ----------------------------------------------

bool have_ffmpeg() { return test_files::have_tool("ffmpeg"); }

// Names ffmpeg would read as an option, a protocol or a pattern, were
// they handed over as they are.
const char *const odd_names[] = {"12:30.mp4",  "-y.mp4",     "pipe:1.mp4",  "file:a.mp4",
                                 "http:x.mp4", "a b %d.mp4", "concat:x.mp4"};

TEST(RecordNames, ReachTheEncoderAsPlainFiles)
{
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (Debian package ffmpeg)";
    for (const char *name : odd_names) {
        SCOPED_TRACE(name);
        std::string dir = case_dir("name_" + std::to_string(&name - odd_names));
        write_text(dir + "/" + name, "an earlier file");
        Outcome r = kvhost({"run", std::string("--record=") + name, "--to", "300"}, {}, dir);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<uint8_t> mp4 = test_files::read_bytes(dir + "/" + name);
        ASSERT_GT(mp4.size(), 8u);
        EXPECT_EQ(std::string(mp4.begin() + 4, mp4.begin() + 8), "ftyp") << "not an MP4";
        EXPECT_EQ(leftovers(dir), std::vector<std::string>());
        std::vector<std::string> entries;
        for (const auto &e : fs::directory_iterator(dir))
            entries.push_back(e.path().filename().string());
        EXPECT_EQ(entries, std::vector<std::string>{name}) << "only the film, no log or stray file";
    }
}

// ---- encoders that fail or stop --------------------------------------------------

struct EncoderCase {
    const char *name;
    const char *script;   // the stand-in ffmpeg's body, /bin/sh
    const char *message;
};

const EncoderCase encoder_cases[] = {
    {"exits at once", "echo 'stand-in: cannot open the encoder' >&2; exit 3",
     "ffmpeg failed with status 3:\nstand-in: cannot open the encoder"},
    {"exits after taking a little", "head -c 100000 <&3 >/dev/null; echo 'stand-in: out of memory' >&2; exit 1",
     "ffmpeg failed with status 1:\nstand-in: out of memory"},
    {"ends early without a word", "exit 0", "ffmpeg ended before the film did"},
    {"stops reading and waits", "echo 'stand-in: malloc failed' >&2; exec sleep 60",
     "ffmpeg took nothing and did no work for 1 s, so it was stopped; it said:\nstand-in: malloc failed"},
    {"stops reading without a word", "exec sleep 60", "ffmpeg took nothing and did no work for 1 s"},
};

TEST(RecordEncoder, AFailedOrStoppedEncoderEndsTheRunWithItsReason)
{
    for (const EncoderCase &c : encoder_cases) {
        SCOPED_TRACE(c.name);
        std::string dir = case_dir("encoder_" + std::to_string(&c - encoder_cases));
        fs::create_directories(dir + "/bin");
        write_text(dir + "/bin/ffmpeg", std::string("#!/bin/sh\n") + c.script + "\n");
        fs::permissions(dir + "/bin/ffmpeg", fs::perms::owner_all);
        write_text(dir + "/film.mp4", "an earlier film");
        auto before = snapshot(dir);
        auto t0 = std::chrono::steady_clock::now();
        const char *path = std::getenv("PATH");
        Outcome r = kvhost({"run", "--record", "film.mp4", "--to", "5000"},
                           {"PATH=" + dir + "/bin:" + (path ? path : "/usr/bin:/bin")}, dir);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        expect_refused(r, 1, std::string("kvhost run: --record: film.mp4: ") + c.message, dir, before);
        // Not a speed goal: a run that waited on the stand-in's 60 s sleep hung.
        EXPECT_LT(s, 30.0) << "kvhost waited on a stopped encoder";
    }
}

// Frames the encoder cannot hold here are refused before the run. The
// largest scale needs some 21 GB; where the machine has that much to
// spare there is nothing to refuse.
TEST(RecordEncoder, RefusesAScaleWhoseFramesWouldNotFitMemory)
{
    std::ifstream in("/proc/meminfo");
    unsigned long long kb = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("MemAvailable:", 0) == 0)
            kb = std::stoull(line.substr(13));
    if (kb == 0 || kb > 20ull << 20)
        GTEST_SKIP() << "this machine has " << kb / 1024 << " MB available, enough for --record-scale 16";
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (Debian package ffmpeg)";
    std::string dir = case_dir("memory");
    write_text(dir + "/film.mp4", "an earlier film");
    auto before = snapshot(dir);
    Outcome r = kvhost({"run", "--record", "film.mp4", "--record-scale", "16", "--to", "300"}, {}, dir);
    expect_refused(r, 1, "--record-scale 16: the encoder needs about 21.2 GB for 11520 x 7680 frames", dir, before);
    EXPECT_NE(r.err.find("use --record-scale "), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "refused before the module ran";
}

// ---- write failures on a full file system --------------------------------------

// A small tmpfs, filled up, for the outputs; the earlier files on it are
// written before it fills.
class FullDisk : public ::testing::Test {
protected:
    std::string dir, disk;
    bool mounted = false;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "a full file system is a small tmpfs mounted by the test, which needs root";
        // One an interrupted earlier run left is unmounted before the
        // test's scratch folder is emptied.
        const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
        umount2(
            (std::string(TEST_TMP_DIR) + "/scratch/" + t->test_suite_name() + "." + t->name() + "/full/disk").c_str(),
            MNT_DETACH);
        dir = case_dir("full");
        disk = dir + "/disk";
        fs::create_directories(disk);
        if (mount("kvtest", disk.c_str(), "tmpfs", 0, "size=4m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "), though root";
        mounted = true;
    }
    void TearDown() override
    {
        if (mounted)
            umount2(disk.c_str(), MNT_DETACH);
    }
    // Fills the file system to its last byte.
    void fill()
    {
        FILE *f = std::fopen((disk + "/filler").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::vector<char> block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
        }
        std::fclose(f);
        std::ofstream(disk + "/filler2", std::ios::binary) << std::string(4096, 'y');
    }
};

struct FullCase {
    const char *name;
    std::vector<std::string> args;   // FULL stands for the full disk's folder
    const char *earlier;             // a file there before, under the disk
    const char *message;             // FULL stands for the disk's folder
};

std::string with_disk(std::string s, const std::string &disk)
{
    for (size_t at; (at = s.find("FULL")) != std::string::npos;)
        s.replace(at, 4, disk);
    return s;
}

const FullCase full_cases[] = {
    {"trace",
     {"run", "--headless", "--shutdown-at", "3000", "--trace", "FULL/t.jsonl"},
     "t.jsonl",
     "kvhost run: --trace: 'FULL/t.jsonl' cannot be written: No space left on device"},
    {"wav",
     {"run", "--headless", "--shutdown-at", "3000", "--wav", "FULL/s.wav"},
     "s.wav",
     "kvhost run: --wav: FULL/s.wav: cannot be written: No space left on device"},
    {"frames",
     {"run", "--headless", "--shutdown-at", "3000", "--frames", "FULL/fr"},
     nullptr,
     "kvhost run: --frames: FULL/fr/frame-00001.png: No space left on device"},
    {"contact sheet",
     {"run", "--headless", "--shutdown-at", "300", "--contact-sheet", "FULL/s.png", "--sheet-at", "100"},
     "s.png",
     "kvhost run: --contact-sheet: FULL/s.png: No space left on device"},
    {"gif",
     {"run", "--record", "FULL/c.gif", "--to", "1000"},
     "c.gif",
     "kvhost run: --record: FULL/c.gif: cannot be written: No space left on device"},
    {"mp4", {"run", "--record", "FULL/c.mp4", "--to", "1000"}, "c.mp4", "No space left on device"},
    {"picture to-png",
     {"picture", "to-png", CARD_DIR "/KV/kov.raw", "FULL/p.png", "--size", "347x285"},
     "p.png",
     "kvhost picture: FULL/p.png: No space left on device"},
    {"picture to-raw",
     {"picture", "to-raw", SOURCE_DIR "/assets/kov.png", "FULL/p.raw", "--size", "347x285"},
     "p.raw",
     "kvhost picture: FULL/p.raw: No space left on device"},
    {"source extraction",
     {"inspect", "--extract-source", "FULL/src", DEMO_MO_PATH},
     nullptr,
     "kvhost inspect: --extract-source: FULL/src/"},
};

TEST_F(FullDisk, EveryWriteFailureNamesTheFileAndTheReasonAndLeavesNothing)
{
    // Nothing of ours is on the disk until the row writes its earlier file.
    for (const FullCase &c : full_cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "mp4" && !have_ffmpeg())
            continue;
        for (const auto &e : fs::directory_iterator(disk))
            fs::remove_all(e.path());
        if (c.earlier)
            write_text(disk + "/" + c.earlier, std::string("an earlier ") + c.earlier);
        fill();
        auto before = snapshot(disk);
        std::vector<std::string> args;
        for (const std::string &a : c.args)
            args.push_back(with_disk(a, disk));
        Outcome r = kvhost(args);
        expect_refused(r, 1, with_disk(c.message, disk), disk, before);
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    }
    ASSERT_NE(fs::exists(disk + "/src"), true) << "a partly extracted folder was left";
}

// A mount point cannot be renamed over, so an output there is refused
// before the module starts, not when the run ends.
const FullCase mount_cases[] = {
    {"frames onto a mounted disk",
     {"run", "--headless", "--shutdown-at", "3000", "--frames", "FULL"},
     "x",
     "kvhost run: --frames: 'FULL' is a mount point, which kvhost cannot replace"},
    {"source extraction onto a mounted disk",
     {"inspect", "--extract-source", "FULL/", DEMO_MO_PATH},
     "x",
     "kvhost inspect: --extract-source: 'FULL' is a mount point, which kvhost cannot replace"},
};

TEST_F(FullDisk, AMountPointAsAnOutputIsRefusedBeforeTheRun)
{
    for (const FullCase &c : mount_cases) {
        SCOPED_TRACE(c.name);
        write_text(disk + "/" + c.earlier, "an earlier file");
        auto before = snapshot(dir);
        std::vector<std::string> args;
        for (const std::string &a : c.args)
            args.push_back(with_disk(a, disk));
        Outcome r = kvhost(args);
        expect_refused(r, 1, with_disk(c.message, disk), dir, before);
        EXPECT_EQ(r.out, "") << "refused before the module ran";
    }
}

// A report that does not reach standard output (a full disk) is a failure.
TEST(FullStandardOutput, IsAFailureWithItsReason)
{
    for (const char *args : {"inspect " DEMO_MO_PATH, "run --headless --shutdown-at 300"}) {
        SCOPED_TRACE(args);
        test_files::Command c =
            test_files::run("{ " + test_files::shell_quote(KVHOST_PATH) + " " + args + " > /dev/full; }");
        EXPECT_EQ(c.status, 1) << c.output;
        EXPECT_NE(c.output.find("the standard output could not be written: No space left on device"), std::string::npos)
            << c.output;
    }
}

// A file size limit (ulimit -f) fails a write with EFBIG; kvhost says so
// and is not killed by SIGXFSZ, so its temporaries go too.
TEST(FileSizeLimit, IsAWriteFailureWithItsReason)
{
    std::string dir = case_dir("fsize");
    write_text(dir + "/t.jsonl", "an earlier trace");
    auto before = snapshot(dir);
    test_files::Command c =
        test_files::run("cd " + test_files::shell_quote(dir) + " && ulimit -f 64 && " +
                        test_files::shell_quote(KVHOST_PATH) + " run --headless --shutdown-at 20000 --trace t.jsonl");
    EXPECT_FALSE(c.crashed) << c.output;
    EXPECT_EQ(c.status, 1) << c.output;
    EXPECT_NE(c.output.find("--trace: 't.jsonl' cannot be written: File too large"), std::string::npos) << c.output;
    EXPECT_TRUE(snapshot(dir) == before);
    EXPECT_EQ(leftovers(dir), std::vector<std::string>());
}

// ---- native modules that end the process ------------------------------------

// A native module runs in kvhost's process: whatever way it ends the
// process (tests/fixtures/ends.cpp), or a loop that never calls the host,
// kvhost says what it did and where, by the module's own function names,
// exits 1, leaves every earlier output as it was and no temporary of the
// trace, WAV or frames. The time and memory bounds only catch a run that
// never ends or grows without bound.
struct EndCase {
    const char *entry;                  // of ends.so's menu "Ends"
    std::vector<std::string> options;   // besides the outputs
    rlim_t fsize;                       // a file size limit in bytes (ulimit -f), 0 for none
    std::vector<std::string> message;   // parts of what kvhost says
};

const EndCase end_cases[] = {
    {"Exit0",
     {},
     0,
     {"kvhost run: module '" FIXTURE_DIR "/ends.so' called exit(0) from 0x", "(exit_zero(void*, int)+0x",
      ", in its select action: a module ends by returning to the host; stopped (no output was written)"}},
    {"Exit3", {}, 0, {"called exit(3) from 0x", "(exit_three(void*, int)+0x", "in its select action"}},
    {"Abort", {}, 0, {"called abort() (SIGABRT) from 0x", "(call_abort(void*, int)+0x", "in its select action"}},
    {"NullWrite",
     {},
     0,
     {"': a write to unmapped 0x00000000 (the null page) by the code at 0x", "(null_write(void*, int)+0x"}},
    // Unmapped, or under the address sanitizer mapped without access (its shadow's gap).
    {"BadJump", {}, 0, {"': a jump ", " 0xdead0000 (return address 0x", "(bad_jump(void*, int)+0x"}},
    {"Spin",
     {"--max-compute-seconds", "1"},
     0,
     {"' computed for 1", " ms of wall time without calling a service (--max-compute-seconds 1); stopped at 0x",
      "(spin(void*, int)+0x"}},
    {"Quit", {}, 0, {"raised SIGQUIT from 0x", "(raise_quit(void*, int)+0x"}},
    {"Spew", {}, 32 << 10, {"cannot be written: File too large"}},
};

TEST(ModuleEnds, IsReportedWithItsPlaceAndLeavesNoTemporary)
{
    for (const EndCase &c : end_cases) {
        SCOPED_TRACE(c.entry);
        std::string dir = case_dir(std::string("ends_") + c.entry);
        for (const char *f : {"t.jsonl", "s.wav"})
            write_text(dir + "/" + f, std::string("an earlier ") + f);
        fs::create_directories(dir + "/fr");
        write_text(dir + "/fr/.kvhost-output", "kvhost wrote this folder\nframe-00001.png\n");
        write_text(dir + "/fr/frame-00001.png", "an earlier frame");
        auto before = snapshot(dir);
        std::vector<std::string> args = {"run",   "--headless", "--trace", "t.jsonl",  "--wav",
                                         "s.wav", "--frames",   "fr",      "--select", std::string("Ends/") + c.entry};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(FIXTURE_DIR "/ends.so");
        struct rlimit old;
        getrlimit(RLIMIT_FSIZE, &old);
        if (c.fsize) {
            struct rlimit lim = {c.fsize, old.rlim_max};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        auto t0 = std::chrono::steady_clock::now();
        test_files::KvhostRun r = test_files::kvhost(args, {{}, dir, 120});
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        setrlimit(RLIMIT_FSIZE, &old);
        EXPECT_FALSE(r.crashed) << "kvhost ended by a signal\n" << r.err;
        EXPECT_EQ(r.status, 1) << r.err;
        for (const std::string &m : c.message)
            EXPECT_NE(r.err.find(m), std::string::npos) << "wanted: " << m << "\ngot: " << r.err;
        EXPECT_TRUE(snapshot(dir) == before) << "an earlier output changed or went";
        EXPECT_EQ(leftovers(dir), std::vector<std::string>());
        // Not speed goals: a run that never ended, or grew without bound.
        EXPECT_LT(s, 60.0);
        struct rusage ru;
        getrusage(RUSAGE_CHILDREN, &ru);
        EXPECT_LT(ru.ru_maxrss, 1L << 20) << "KiB at the peak";
    }
}

// ---- renamed module copies ---------------------------------------------------------

struct RenamedCase {
    const char *from;   // the file copied
    const char *as;
    const char *message;
};

const RenamedCase renamed_cases[] = {
    {DEMO_SO_PATH, "mydemo.so",
     "module 'mydemo.so' has no record __module_info_mydemo: a module's record is named after its file, and this "
     "file holds __module_info_demo, so it must be named demo.so; rename it (or copy it) to demo.so"},
    {DEMO_SO_PATH, "demo.so.1",
     "module 'demo.so.1' has no record __module_info_demo.so: a module's record is named after its file, and this "
     "file holds __module_info_demo, so it must be named demo.so"},
    {DEMO_MO_PATH, "mydemo.mo",
     "module 'mydemo.mo': has no record __module_info_mydemo: a module's record is named after its file, and this "
     "file holds __module_info_demo, so it must be named demo.mo; rename it (or copy it) to demo.mo"},
    {DEMO_MO_PATH, "camera.bin", "this file holds __module_info_demo, so it must be named demo.mo"},
};

TEST(RenamedModule, NamesTheRecordItHoldsAndTheNameItMustHave)
{
    for (const RenamedCase &c : renamed_cases) {
        SCOPED_TRACE(c.as);
        std::string dir = case_dir(std::string("renamed_") + std::to_string(&c - renamed_cases));
        fs::copy_file(c.from, dir + "/" + c.as);
        auto before = snapshot(dir);
        Outcome r = kvhost({"run", "--headless", "--shutdown-at", "100", "--trace", "t.jsonl", c.as}, {}, dir);
        expect_refused(r, 1, c.message, dir, before);
    }
}

// ---- the limits of the inputs ---------------------------------------------------------

// A PNG of nothing but its header: the signature and an IHDR chunk.
std::vector<uint8_t> png_header(uint32_t w, uint32_t h)
{
    std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (uint32_t v : {w, h})
        for (int i = 3; i >= 0; i--)
            b.push_back(uint8_t(v >> (8 * i)));
    for (uint8_t v : {8, 0, 0, 0, 0})   // 8-bit gray, no interlace
        b.push_back(v);
    uint32_t crc = (uint32_t)crc32(0, b.data() + 12, 17);
    for (int i = 3; i >= 0; i--)
        b.push_back(uint8_t(crc >> (8 * i)));
    return b;
}

// An ELF64 header alone: an x86-64 relocatable object, as a compiler writes.
std::vector<uint8_t> x86_64_object()
{
    std::vector<uint8_t> b(64, 0);
    b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 2, b[5] = 1, b[6] = 1;
    b[16] = 1;    // ET_REL
    b[18] = 62;   // EM_X86_64
    b[20] = 1;
    b[52] = 64;   // header size
    return b;
}

struct LimitCase {
    const char *name;
    void (*setup)(const std::string &dir);
    std::vector<std::string> args;
    int status;
    const char *message;
};

void big_png(const std::string &d) { test_files::write_bytes(d + "/big.png", png_header(20000, 10)); }
void many_pixel_png(const std::string &d) { test_files::write_bytes(d + "/big.png", png_header(9000, 9000)); }
void sparse_raw(const std::string &d)
{
    std::ofstream(d + "/pic.raw");
    fs::resize_file(d + "/pic.raw", uint64_t(3) << 29);   // 1.5 GB, sparse
}
void sparse_card(const std::string &d)
{
    fs::copy(CARD_DIR, d + "/card", fs::copy_options::recursive);
    fs::resize_file(d + "/card/KV/kov.raw", uint64_t(3) << 29);
}
void x86_object(const std::string &d) { test_files::write_bytes(d + "/f.o", x86_64_object()); }

const LimitCase limit_cases[] = {
    {"--size past the pixels a PNG may have",
     nothing,
     {"picture", "to-png", "pic.raw", "out.png", "--size", "16384x16384"},
     2,
     "bad size '16384x16384': 268435456 pixels, more than the 67108864 a picture may have"},
    {"a PNG wider than any --size",
     big_png,
     {"picture", "to-raw", "big.png", "out.raw", "--size", "720x480"},
     1,
     "big.png: the picture is 20000 x 10, larger than kvhost reads (each side up to 16384, 67108864 pixels in all)"},
    {"a PNG of more pixels than any --size",
     many_pixel_png,
     {"picture", "to-raw", "big.png", "out.raw", "--size", "8192x8192"},
     1,
     "big.png: the picture is 9000 x 9000, larger than kvhost reads"},
    {"a 1.5 GB raw picture",
     sparse_raw,
     {"picture", "to-png", "pic.raw", "out.png", "--size", "347x285"},
     1,
     "pic.raw holds 1610612736 bytes, expected 98895 for 347x285"},
    {"an x86-64 object to inspect",
     x86_object,
     {"inspect", "f.o"},
     1,
     "this is an ELF64 little-endian x86-64 relocatable object, which no loader of this host takes (a native "
     "module is a shared object for this machine"},
};

TEST(InputLimits, AgreeAndAreToldBeforeMemoryIsSpent)
{
    for (const LimitCase &c : limit_cases) {
        SCOPED_TRACE(c.name);
        std::string dir = case_dir(std::string("limit_") + std::to_string(&c - limit_cases));
        c.setup(dir);
        auto before = snapshot(dir);
        Outcome r = kvhost(c.args, {}, dir);
        expect_refused(r, c.status, c.message, dir, before);
    }
}

// A card file past what a module may be handed is refused by its size,
// unread, and the run says so; the module sees it missing.
TEST(InputLimits, ACardFileTooLongIsRefusedUnread)
{
    std::string dir = case_dir("card_sparse");
    sparse_card(dir);
    Outcome r = kvhost({"run", "--headless", "--card", "card", "--shutdown-at", "300", "--trace", "t.jsonl"}, {}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("kvhost: card file 'card/KV/kov.raw' is 1610612736 bytes, more than the 64 MB a card file "
                         "may be here; treated as missing"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("the card folder 'card' has no KV/kov.raw"), std::string::npos) << r.err;
    EXPECT_NE(test_files::read_text(dir + "/t.jsonl").find("\"path\":\"KV/kov.raw\",\"size\":-1"), std::string::npos);
}

}   // namespace
