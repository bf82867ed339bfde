// timeline.h - the demo's scenes in the order they play, with the elapsed
// ms (since the timeline's start, after a second of settling) at which each
// ends, written once for every test that checks the scene changes: the
// module's tests against the fake host and the whole runs through kvhost.
#pragma once

#include <cstddef>

#include "demo.h"

// The timeline starts this long after the entry is selected.
constexpr int TIMELINE_START_MS = 1000;

struct SceneLimit {
    int state;           // demo_state in the scene
    int limit;           // its last pass is the first whose elapsed meets this
    bool at_equality;    // meets at elapsed == limit (else only above it)
    bool late_present;   // its passes present after their 33 ms sleep
};

// The flame set-up pass between the starfield and the flames takes no time
// and has no limit of its own.
constexpr SceneLimit demo_timeline[] = {
    {DEMO_INTRO, 20000, true, false},    {DEMO_SILO, 35000, false, false},      {DEMO_START, 45000, false, false},
    {DEMO_LOGO, 65000, false, false},    {DEMO_STARFIELD, 80000, false, false}, {DEMO_FLAMES, 100000, false, false},
    {DEMO_CREDITS, 105000, false, true}, {DEMO_END, 110000, false, true},
};

// The row of `state`; every state but the flame set-up has one.
inline const SceneLimit &timeline_scene(int state)
{
    for (const SceneLimit &s : demo_timeline)
        if (s.state == state)
            return s;
    return demo_timeline[0];
}
