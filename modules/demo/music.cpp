/*
** music.cpp - the bass line: a 32-note table played on the beeper, one note
** for every samplelength ms of clock time handed in, flipping the beat flag
** with every note.
**
** cumulativesampletime holds time handed in and not yet turned into notes:
** 0 to 249 after a call, unless the time handed in was negative, in which
** case later calls first cover the debt.
*/
#include "demo.h"

int currentmusicsample;
int cumulativesampletime;
int invstate;

static const int samplelength = 250;

/* Duration in ms, frequency in Hz, in the order of play. */
static const int musicsequence[32][2] = {
    {250, 147}, {250, 73},  {250, 147}, {250, 73},  {250, 147}, {250, 165}, {250, 73},  {250, 110},
    {250, 73},  {250, 110}, {250, 73},  {250, 110}, {250, 73},  {250, 110}, {250, 131}, {250, 147},
    {250, 123}, {250, 65},  {250, 131}, {250, 98},  {250, 65},  {250, 98},  {250, 65},  {250, 98},
    {250, 123}, {250, 131}, {250, 65},  {250, 147}, {250, 65},  {250, 98},  {250, 131}, {250, 65},
};

void advancemusic(int start_time, int current_time)
{
    int playtime = clock_diff(current_time, start_time);
    cumulativesampletime = (int)((unsigned)cumulativesampletime + (unsigned)playtime);
    int samples = cumulativesampletime / samplelength;

    for (int i = 0; i < samples; i++) {
        beep_custom_vorn(musicsequence[currentmusicsample][0], musicsequence[currentmusicsample][1]);
        if (currentmusicsample <= 30)
            currentmusicsample++;
        else
            currentmusicsample = 0;
        cumulativesampletime -= samplelength;
        invstate = invstate == 0 ? 1 : 0;
    }
}
