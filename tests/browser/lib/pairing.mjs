// Pairing a phone as a user does: the address that the capture page's QR code
// carries on the PC's screen (the setup page as the PC itself sees it), with
// the pairing key in it. Opening it sets the phone's pairing cookie and lands
// on the capture page.
//
//   await page.goto(await pairingURL(env));             // a phone's browser
//   const cookie = await pairingCookie(env);            // a test's own requests
//   await env.request(`${env.appURL}/frame`, { headers: { Cookie: cookie }, ... });

// The QR code's address, read from the setup page that the PC's browser shows.
export async function pairingURL(env) {
  const page = (await env.request(`${env.setupURL}/`, { from: 'server' })).body.toString('utf8');
  const m = /href="(https:\/\/[^"]+\/\?pair=[0-9a-f]+)"/.exec(page);
  if (!m) throw new Error('the PC\'s setup page shows no pairing address');
  return m[1];
}

// The Cookie header value of a phone (the client namespace) that opened the
// pairing address.
export async function pairingCookie(env) {
  const r = await env.request(await pairingURL(env), { from: 'client' });
  const set = [].concat(r.headers['set-cookie'] || []);
  if (r.status !== 303 || set.length !== 1) throw new Error(`pairing answered ${r.status}`);
  return set[0].split(';')[0];
}
