// Runs the checks of one phase and reports what it observed; window_test.py judges it. After
// its report the page asks the test what to do next ("close": the window's own close command).
const bridge = window.__PAVLET_DESKTOP__;

async function outcome(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (e) {
    return { ok: false, error: e instanceof Error ? e.message : String(e), isError: e instanceof Error };
  }
}

function nextEvent(name) {
  return new Promise((resolve) => {
    const stop = bridge.listen(name, (payload) => {
      stop();
      resolve(payload);
    });
  });
}

// The payload of the first event `name` whose payload `wanted` accepts, or "none" after `ms`.
function eventMatching(name, wanted, ms) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      stop();
      resolve('none');
    }, ms);
    const stop = bridge.listen(name, (payload) => {
      if (!wanted(payload)) return;
      clearTimeout(timer);
      stop();
      resolve(payload);
    });
  });
}

async function checks(config) {
  const seen = {
    phase: config.phase,
    windowMade: config.windowMade,
    earlyInterface: window.earlyInterface,
    interfaceKeys: Object.keys(bridge).sort(),
    window: bridge.window,
    version: bridge.version,
    origin: location.origin,
    path: location.pathname,
    secure: window.isSecureContext,
    userAgent: navigator.userAgent,
  };
  if (config.phase === 'first') {
    const args = '{"zeta":1,"alpha":{"b":2,"a":3},"list":[3,1,2],"text":"é \\"q\\" \\u2028 </script>"}';
    seen.sentArgs = args;
    seen.echo = await outcome(bridge.invoke('echo', args));
    seen.defaultArgs = await outcome(bridge.invoke('echo'));
    seen.refused = await outcome(bridge.invoke('plugin:window|set_fullscreen', '{}'));
    seen.dialogMessage = await outcome(bridge.invoke('plugin:dialog|message', '{}'));
    seen.notSupported = await outcome(bridge.invoke('plugin:menu|new', '{}'));
    seen.unknown = await outcome(bridge.invoke('list_offices', '{}'));
    seen.dropped = await outcome(bridge.invoke('drop', '{}'));
    seen.maximized = await outcome(bridge.invoke('plugin:window|is_maximized', '{"label":"main"}'));
    seen.otherWindow = await outcome(bridge.invoke('plugin:window|is_maximized', '{"label":"second"}'));
    seen.appVersion = await outcome(bridge.invoke('plugin:app|version', '{}'));
    const payload = '{"z":1,"a":[1,2],"s":"\\u00e9\\""}';
    seen.sentPayload = payload;
    const arrived = nextEvent('pavlet://probe-event');
    seen.emit = await outcome(bridge.invoke('emit_back', JSON.stringify({ name: 'pavlet://probe-event', payload })));
    seen.eventPayload = await arrived;
    seen.badEventName = await outcome(bridge.invoke('emit_back', JSON.stringify({ name: 'bad name', payload: '{}' })));
    seen.badPayload = await outcome(bridge.invoke('emit_back', JSON.stringify({ name: 'pavlet://x', payload: '{' })));
    seen.title = await outcome(bridge.invoke('set_title', JSON.stringify({ title: 'Pavlet: Probe' })));
    const resized = eventMatching('pavlet://window-resized', (p) => JSON.parse(p).width === 1000, 60000);
    seen.resize = await outcome(bridge.invoke('resize_window', '{"width":1000,"height":700}'));
    seen.resizedPayload = await resized;
    localStorage.setItem('pavlet.probe', 'kept ' + config.reportUrl);
  }
  if (config.phase === 'bench') {
    const args = '{"zeta":1,"alpha":{"b":2,"a":3},"list":[3,1,2]}';
    for (let i = 0; i < 100; ++i) await bridge.invoke('ping', args);
    await bridge.invoke('ping_gaps', '{}');
    // 1,001 pings, each sent when the last is answered: 1,000 whole round trips.
    for (let i = 0; i <= 1000; ++i) await bridge.invoke('ping', args);
    seen.roundTripsUs = JSON.parse(await bridge.invoke('ping_gaps', '{}'));
  }
  seen.firstScriptAt = window.firstScriptAt;
  seen.stored = localStorage.getItem('pavlet.probe');
  return seen;
}

async function main() {
  const config = JSON.parse(await bridge.invoke('probe_config', '{}'));
  const post = (path, what) =>
    fetch(new URL(path, config.reportUrl), {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain' },
      body: JSON.stringify(what),
    });
  try {
    await post('/report', { step: 'checked', ...(await checks(config)) });
  } catch (e) {
    await post('/report', { step: 'failed', error: String(e && e.stack ? e.stack : e) });
  }
  for (;;) {
    const next = await (await fetch(new URL('/next', config.reportUrl))).json();
    if (next.action === 'close') await bridge.invoke('plugin:window|close', '{}');
    if (next.action === 'leave') location.href = new URL('/other.html', config.reportUrl).href;
    if (next.action === 'close' || next.action === 'leave') return;
  }
}

main();
