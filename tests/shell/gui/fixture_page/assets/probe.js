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

// What one address of the asset scheme gave: the status, type and length of the body, and the
// first offset whose byte differs from the test's pattern (-1: none), read as a stream.
async function assetOutcome(url, pattern) {
  try {
    const response = await fetch(url);
    const reader = response.body.getReader();
    let length = 0;
    let firstBad = -1;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (pattern && firstBad < 0) {
        for (let i = 0; i < value.length; ++i) {
          const at = length + i;
          if (value[i] !== ((at * 31 + Math.floor(at / 65536)) & 255)) {
            firstBad = at;
            break;
          }
        }
      }
      length += value.length;
    }
    return { ok: true, status: response.status, type: response.headers.get('Content-Type'), length, firstBad };
  } catch (e) {
    return { ok: false, error: String(e && e.message ? e.message : e) };
  }
}

function imageLoads(url) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(true);
    img.onerror = () => resolve(false);
    img.src = url;
  });
}

// The link the test clicks: its box on the page, in CSS pixels of the view.
function placeLink(href, target) {
  document.getElementById('link')?.remove();
  const a = document.createElement('a');
  a.id = 'link';
  a.href = href;
  if (target) a.target = target;
  a.textContent = 'Follow this link';
  a.style.cssText = 'position:fixed;left:300px;top:200px;width:240px;height:80px;display:block;background:#cde';
  document.body.appendChild(a);
  const r = a.getBoundingClientRect();
  return { left: r.left, top: r.top, width: r.width, height: r.height, ratio: window.devicePixelRatio };
}

// One step the test asked for; its report.
async function act(next, requested) {
  switch (next.action) {
    case 'events':
      return { step: 'events', payloads: requested.slice() };
    case 'assets': {
      const results = {};
      for (const [key, url] of Object.entries(next.urls)) {
        results[key] = await assetOutcome(url, next.pattern === key);
        if (next.images && next.images.includes(key)) results[key].image = await imageLoads(url);
      }
      return { step: 'assets', results };
    }
    case 'confirm':
      return { step: 'confirm', value: window.confirm(next.message) };
    case 'alert':
      return { step: 'alert', value: window.alert(next.message) === undefined ? 'closed' : 'other' };
    case 'dialog':
      return { step: 'dialog', outcome: await outcome(bridge.invoke('plugin:dialog|' + next.command, JSON.stringify({ options: next.options }))) };
    case 'open_url':
      return { step: 'open_url', outcome: await outcome(bridge.invoke('plugin:opener|open_url', JSON.stringify({ url: next.url }))) };
    case 'link':
      return { step: 'link', box: placeLink(next.href, next.target) };
    case 'where':
      return { step: 'where', href: location.href };
    case 'depths':
      return { step: 'depths', depths: JSON.parse(await bridge.invoke('second_launch_depths', '{}')) };
    default:
      return null;
  }
}

async function main() {
  // From the start: the test's second launches may come at once.
  const requested = [];
  bridge.listen('pavlet://office-requested', (payload) => requested.push(JSON.parse(payload)));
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
    if (next.action === 'leave') location.href = new URL(next.page || '/other.html', config.reportUrl).href;
    if (next.action === 'close' || next.action === 'leave') return;
    try {
      const report = await act(next, requested);
      if (report) await post('/report', report);
    } catch (e) {
      await post('/report', { step: 'failed', error: String(e && e.stack ? e.stack : e) });
    }
  }
}

main();
