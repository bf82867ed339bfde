// page.js - the page's side of the web edge (frontends/web.cpp): the card
// files fetched into the in-memory file system, the options from the query,
// the canvas, the beeper as a square wave through WebAudio, the keys and the
// status line. The host decides everything a frame or a note is; the page
// only shows and plays it.
//
// Query parameters are kvhost's options by the same names, checked by the
// host's one option table: seed, clock-start, work-ms, halfshutter-at,
// shutdown-at (clock values), from and to (ms after the selection), scale
// (a fixed whole factor), select, repeat, max-virtual-ms; for tests and
// for looking closely, virtual=1 (no pacing: the run goes as fast as it
// can, silent) and pause-at (pause at that ms after the selection, showing
// the frame on screen then). trace=1 writes the JSON Lines trace and
// offers it as a download when the run ends. An unknown parameter, or a
// value out of range, is refused with the host's message on the page.
//
// window.kvRun tells a test where the run is: state (loading, waiting,
// running, paused, done), rc, t and presents of the frame shown, and the
// trace text once done.
(function () {
  'use strict';

  var KEY_HALF_DOWN = 1, KEY_HALF_UP = 2, KEY_QUIT = 3, KEY_PAUSE = 4, KEY_STEP = 5;
  var W = 720, H = 480;
  // A note is heard this long after its time on the page's clock: the run
  // reaches a note only after its time has come (the frame's work, the
  // timer), and the audio clock takes it only ahead of what it is playing
  // now (the output's latency), so the lead covers both and no note moves.
  // Measured in headless Chromium: notes go in 5 to 10 ms ahead at 0.05 s;
  // at 0.1 s the sound trails the picture by less than lip sync notices.
  var AUDIO_LEAD = 0.1;
  var VOLUME = 0.12;

  var query = new URLSearchParams(location.search);
  // As the host reads the flag: given with no value or 1 is on.
  var virtualTime = query.has('virtual') && query.get('virtual') !== '0';
  var wantTrace = query.has('trace');
  // The host says which factor once it has checked the options.
  var fixedScale = 0;

  // Every parameter goes to the host as --name=value; the trace goes into
  // the page's file system, for the download.
  var args = ['--card=/card'];
  query.forEach(function (value, name) {
    args.push('--' + name + '=' + (name === 'trace' && value !== '' ? '/trace.jsonl' : value));
  });

  var run = window.kvRun = { state: 'loading', rc: null, t: 0, presents: 0, paused: false, trace: null };

  var frame = document.getElementById('frame');
  var canvas = document.getElementById('screen');
  var hint = document.getElementById('hint');
  var line = document.getElementById('line');
  var ctx = canvas.getContext('2d', { alpha: false });
  var image = ctx.createImageData(W, H);
  var mod = null;
  var errors = [];

  // ---- size: a whole factor, crisp pixels --------------------------------
  function rescale() {
    var f = fixedScale > 0 ? fixedScale : 0;
    if (!f) {
      var full = document.fullscreenElement === frame;
      var room = full ? 0 : 60;
      f = Math.max(1, Math.floor(Math.min(window.innerWidth / W, (window.innerHeight - room) / H)));
    }
    canvas.style.width = W * f + 'px';
    canvas.style.height = H * f + 'px';
  }
  window.addEventListener('resize', rescale);
  document.addEventListener('fullscreenchange', rescale);
  rescale();

  // ---- audio ---------------------------------------------------------------
  var audio = null, master = null, muted = false;
  var lastOsc = null, lastEnd = 0, clockOffset = null;

  function startAudio() {
    if (audio || virtualTime)
      return;
    var AC = window.AudioContext || window.webkitAudioContext;
    if (!AC)
      return;
    audio = new AC();
    master = audio.createGain();
    master.gain.value = muted ? 0 : VOLUME;
    master.connect(audio.destination);
    audio.resume();
  }

  // The audio clock's time (s) that is heard at page time `ms`. The pair of
  // clocks is read afresh each time but only taken when it has drifted, so
  // that reading it does not jitter the notes.
  function audioTimeAt(ms) {
    var off;
    var ts = audio.getOutputTimestamp ? audio.getOutputTimestamp() : null;
    if (ts && ts.performanceTime > 0)
      off = ts.contextTime - ts.performanceTime / 1000;
    else
      off = audio.currentTime - performance.now() / 1000;
    if (clockOffset === null || Math.abs(off - clockOffset) > 0.03)
      clockOffset = off;
    return clockOffset + ms / 1000;
  }

  function cutSound(t) {
    if (lastOsc && lastEnd > t) {
      lastOsc.stop(t);
      lastEnd = t;
    }
  }

  // One voice: every tone cuts the one before, even one that is silent
  // itself, as the host's beeper does.
  function tone(at, ms, hz) {
    if (!audio || audio.state !== 'running')
      return;
    var t0 = Math.max(audio.currentTime, audioTimeAt(at) + AUDIO_LEAD);
    cutSound(t0);
    if (ms <= 0 || hz <= 0 || hz > 24000)
      return;
    var o = audio.createOscillator();
    o.type = 'square';
    o.frequency.value = hz;
    o.connect(master);
    o.onended = function () { o.disconnect(); };
    o.start(t0);
    o.stop(t0 + ms / 1000);
    lastOsc = o;
    lastEnd = t0 + ms / 1000;
  }

  function setMuted(m) {
    muted = m;
    if (master)
      master.gain.value = muted ? 0 : VOLUME;
  }

  // ---- the frame and the status line -----------------------------------
  var shows = [];

  function show(rgba, t, presents, paused) {
    image.data.set(rgba);
    ctx.putImageData(image, 0, 0);
    var now = performance.now();
    shows.push(now);
    while (shows.length && shows[0] < now - 1000)
      shows.shift();
    run.t = t;
    run.presents = presents;
    run.paused = !!paused;
    if (run.state === 'running' || run.state === 'paused')
      run.state = paused ? 'paused' : 'running';
    if (paused && audio)
      cutSound(audio.currentTime);
    status();
  }

  function status() {
    if (run.state === 'done' || errors.length)
      return;
    var s = (run.t / 1000).toFixed(1) + ' s   ' + shows.length + ' fps';
    if (run.paused)
      s += '   paused';
    if (muted)
      s += '   muted';
    line.textContent = s;
  }
  setInterval(function () {
    var now = performance.now();
    while (shows.length && shows[0] < now - 1000)
      shows.shift();
    status();
  }, 250);

  function report(text) {
    errors.push(text);
    line.style.color = '#f66';
    line.textContent = errors.join('\n');
  }

  function done(rc) {
    run.rc = rc;
    var text = 'ended' + (rc ? ' (exit ' + rc + ')' : '') + ' at ' + (run.t / 1000).toFixed(1) + ' s';
    if (wantTrace && mod) {
      var bytes = null;
      try { bytes = mod.FS.readFile('/trace.jsonl'); } catch (e) { /* the run wrote none */ }
      if (bytes) {
        run.trace = new TextDecoder().decode(bytes);
        var a = document.createElement('a');
        a.href = URL.createObjectURL(new Blob([bytes], { type: 'application/x-ndjson' }));
        a.download = 'trace.jsonl';
        a.textContent = 'download the trace (' + Math.ceil(bytes.length / 1024) + ' KB)';
        line.textContent = text + '   ';
        line.appendChild(a);
      }
    }
    if (!run.trace && !errors.length)
      line.textContent = text;
    run.state = 'done';
  }

  // ---- keys ----------------------------------------------------------------
  var keys = [];
  var started = false, begin = null;

  function gesture() {
    startAudio();
    if (!started && begin) {
      started = true;
      hint.hidden = true;
      begin();
      return true;
    }
    return false;
  }
  hint.addEventListener('click', gesture);
  canvas.addEventListener('click', gesture);

  window.addEventListener('keydown', function (e) {
    if (e.ctrlKey || e.metaKey || e.altKey)
      return;
    // The first key only starts the run (and its sound).
    if (gesture()) {
      e.preventDefault();
      return;
    }
    switch (e.key) {
    case ' ': case 'h': case 'H':
      if (!e.repeat)
        keys.push(KEY_HALF_DOWN);
      break;
    case 'Escape': keys.push(KEY_QUIT); break;
    case 'p': case 'P': keys.push(KEY_PAUSE); break;
    case '.': keys.push(KEY_STEP); break;
    case 'm': case 'M': setMuted(!muted); status(); break;
    case 'f': case 'F':
      if (document.fullscreenElement)
        document.exitFullscreen();
      else if (frame.requestFullscreen)
        frame.requestFullscreen();
      break;
    default: return;
    }
    e.preventDefault();
  });
  window.addEventListener('keyup', function (e) {
    if (e.key === ' ' || e.key === 'h' || e.key === 'H')
      keys.push(KEY_HALF_UP);
  });

  // ---- start: the card files, the program, the first gesture -----------
  function fetchCard() {
    return fetch('card.txt').then(function (r) {
      return r.ok ? r.text() : '';
    }).then(function (list) {
      var names = list.split('\n').map(function (s) { return s.trim(); }).filter(Boolean);
      // A file the server does not have is a file missing from the card.
      return Promise.all(names.map(function (name) {
        return fetch(name).then(function (r) {
          return r.ok ? r.arrayBuffer().then(function (b) { return { name: name, bytes: new Uint8Array(b) }; }) : null;
        }, function () { return null; });
      }));
    });
  }

  function putCard(FS, files) {
    FS.mkdir('/card');
    files.forEach(function (f) {
      if (!f)
        return;
      var parts = f.name.split('/'), dir = '/card';
      for (var i = 0; i < parts.length - 1; i++) {
        dir += '/' + parts[i];
        try { FS.mkdir(dir); } catch (e) { /* there already */ }
      }
      FS.writeFile('/card/' + f.name, f.bytes);
    });
  }

  var edge = {
    show: show,
    tone: tone,
    scale: function (n) {
      fixedScale = n;
      rescale();
    },
    poll: function () { return keys.length ? keys.shift() : 0; },
    done: done,
  };

  Promise.all([fetchCard(), createKvWeb({
    kvEdge: edge,
    noInitialRun: true,
    print: function (s) { console.log(s); },
    printErr: function (s) { console.error(s); report(s); },
  })]).then(function (got) {
    mod = got[1];
    putCard(mod.FS, got[0]);
    begin = function () {
      run.state = 'running';
      mod.callMain(args);
    };
    if (virtualTime) {
      started = true;
      hint.hidden = true;
      begin();
    } else {
      run.state = 'waiting';
      hint.textContent = 'click or press a key to play (with sound)';
    }
  }, function (e) {
    report('cannot start: ' + e);
  });
})();
