// Drives the window's command and protocol from inside the page, then hands
// the results to the test through the command itself.
const handler = window.webkit?.messageHandlers?.crm;
const crm = (call) => handler.postMessage(call);
// A rejection's text as the engine client reads it: the rejection itself when
// it is a text, else the error's message.
const settle = (promise) =>
  promise.then(
    (value) => ({ value }),
    (error) => ({ error: typeof error === 'string' ? error : error instanceof Error ? error.message : { odd: String(error) } }),
  );

async function probe(path) {
  const response = await fetch(path);
  const body = await response.text();
  return {
    status: response.status,
    type: response.headers.get('content-type'),
    cache: response.headers.get('cache-control'),
    policy: response.headers.get('content-security-policy'),
    head: body.slice(0, 15),
  };
}

// Lists of records that live a little while and are dropped, about 1 GB in
// all, as walking the pages makes them; then the page's process's own
// (anonymous) memory, which stays small only when that garbage is collected
// as it goes.
async function makeGarbage() {
  const kept = [];
  for (let list = 0; list < 100; list++) {
    const records = [];
    for (let i = 0; i < 100000; i++) records.push({ id: i, name: 'Lead ' + i + ' ' + list });
    kept.push(records);
    if (kept.length > 4) kept.shift();
    await new Promise((done) => setTimeout(done, 50));
  }
  kept.length = 0;
  await new Promise((done) => setTimeout(done, 1000));
  return settle(crm({ op: 'test.page_memory' }));
}

async function run() {
  const r = { handler: typeof handler?.postMessage === 'function', location: location.href };
  r.echo = await settle(crm({ op: 'test.echo', args: { n: 1, text: 'Oʻzbek ✓ 😀' }, token: 'tok' }));
  r.echo_without_args = await settle(crm({ op: 'test.echo' }));
  r.router_value = await settle(crm({ op: 'auth.me', args: null, token: null }));
  r.router_rejection = await settle(crm({ op: 'settings.get', args: {}, token: null }));
  r.no_op = await settle(crm({ args: {} }));
  r.op_number = await settle(crm({ op: 5 }));
  r.token_number = await settle(crm({ op: 'auth.me', token: 5 }));
  r.throws = await settle(crm({ op: 'test.throw' }));
  r.not_an_object = await settle(handler.postMessage('auth.me'));
  // The page has no way to ask the window for anything else.
  r.other_handlers = ['set_size', 'close', 'invoke'].filter((name) => window.webkit.messageHandlers[name] !== undefined);
  r.off_main_thread = await settle(crm({ op: 'test.thread' }));

  const order = [];
  await Promise.all([
    crm({ op: 'test.slow', args: { ms: 1500 } }).then(() => order.push('slow')),
    crm({ op: 'test.quick' }).then(() => order.push('quick')),
  ]);
  r.order = order;

  const big = 'ж'.repeat(3000000);
  let t = performance.now();
  const back = await crm({ op: 'test.echo', args: big });
  r.big = { same: back.args === big, ms: performance.now() - t };

  r.fetch = {};
  for (const path of ['/version.json?t=' + Date.now(), '/leads/42', '/assets/missing-00000000.js',
    '/assets/app-00000001.js', '/favicon.svg', '/assets/face-00000002.woff2']) {
    r.fetch[path.replace(/\?t=\d+$/, '?t=now')] = await probe(path);
  }
  t = performance.now();
  const large = await (await fetch('/assets/large-00000003.js')).arrayBuffer();
  r.large = { bytes: large.byteLength, ms: performance.now() - t };

  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
  r.heap = { holed: await settle(crm({ op: 'test.hole_heap' })) };
  const holedAt = performance.now();
  r.garbage = await makeGarbage();
  // The program gives its free heap back at most every few seconds.
  await sleep(Math.max(0, 11000 - (performance.now() - holedAt)));
  r.heap.later = await settle(crm({ op: 'test.program_memory' }));
  r.gl_driver_files = await crm({ op: 'test.gl_driver_files' });
  r.gl_vendors_variable = await crm({ op: 'test.gl_vendors_variable' });
  const canvas = document.createElement('canvas');
  r.webgl = { webgl: canvas.getContext('webgl') !== null, webgl2: document.createElement('canvas').getContext('webgl2') !== null };

  r.stored_before = localStorage.getItem('corvantis.crm.token');
  r.stored_now = 'token-' + Date.now();
  localStorage.setItem('corvantis.crm.token', r.stored_now);
  r.window_open = window.open('corvantis://localhost/') === null;
  document.title = 'Leads · somewhere else';

  await crm({ op: 'test.report', args: { stage: 1, results: r } });
  // Try to leave; the window must stay on its own page.
  location.href = 'http://127.0.0.1:9/elsewhere';
  setTimeout(() => crm({ op: 'test.report', args: { stage: 2, close: true, results: { location: location.href } } }), 1200);
}

run().catch((error) => crm({ op: 'test.report', args: { stage: 1, close: true, results: { failed: String(error) } } }));
