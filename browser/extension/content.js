// Relays between the page's library (window messages) and the background (one port
// per frame). It passes only messages of the bridge's own shape that the page's own
// window posted: a framed page of another origin must not borrow this frame's origin.
// It says nothing the page did not ask for, and nothing at all until the background
// has confirmed that the policy allows this frame's origin: a page outside the
// policy sees what it would see without the extension.
(() => {
    'use strict';
    const api = globalThis.browser ?? globalThis.chrome;
    const EXTENSION_VERSION = api.runtime.getManifest().version;
    const TYPES = new Set(['hello', 'call', 'site_answer', 'close']);
    const MAX_OBJECT_ID = 64;
    // The native program takes requests up to 64 KiB, which the background checks
    // on the exact message; a far larger one is not even handed to the background
    // (Chromium drops huge port messages without a word). The margin covers this
    // hop's own fields.
    const MAX_REQUEST_BYTES = 64 * 1024;
    const ENVELOPE_BYTES = 4 * 1024;
    // This frame's own origin: replies go to this window alone.
    const SELF = location.origin;

    let port = null;
    const inFlight = new Map(); // `${object} ${id}` -> { id, object }

    function toPage(message) {
        window.postMessage(Object.assign({ ordelin: 1 }, message), SELF);
    }

    function failInFlight(code, message) {
        for (const { id, object } of inFlight.values()) {
            toPage({ dir: 'reply', id, object, error: { code, message } });
        }
        inFlight.clear();
    }

    function openPort() {
        const p = api.runtime.connect({ name: 'ordelin' });
        p.onMessage.addListener((reply) => {
            inFlight.delete(`${reply.object} ${reply.id}`);
            toPage(Object.assign({}, reply, { dir: 'reply' }));
        });
        p.onDisconnect.addListener(() => {
            // The background was stopped (its native programs with it): the next
            // request opens a new port, which starts it again.
            if (port === p) port = null;
            failInFlight('host_exited', 'the extension\'s background stopped');
        });
        return p;
    }

    // Text, number, boolean, or null (a PIN the native program asks the person for).
    function isArgument(v) {
        return v === null || typeof v === 'string' || typeof v === 'boolean' || (typeof v === 'number' && Number.isFinite(v));
    }

    function copyCall(call) {
        if (!Array.isArray(call) || call.length === 0 || typeof call[0] !== 'string') return null;
        const copy = Array.from(call);
        return copy.every(isArgument) ? copy : null;
    }

    function copySession(session) {
        if (!session || typeof session !== 'object' || typeof session.library !== 'string') return undefined;
        const replay = Array.isArray(session.replay) ? Array.from(session.replay, copyCall) : [];
        return { library: session.library, replay: replay.filter(Boolean) };
    }

    // A text of N characters is at least N bytes of UTF-8: most large requests are
    // known to be too large before they are encoded.
    function tooLarge(request) {
        const texts = (request.call ?? [request.challenge, request.pin]).filter((a) => typeof a === 'string');
        if (texts.reduce((n, a) => n + a.length, 0) > MAX_REQUEST_BYTES) return true;
        return new TextEncoder().encode(JSON.stringify(request)).length > MAX_REQUEST_BYTES + ENVELOPE_BYTES;
    }

    // A fresh object holding only the fields the bridge knows, or an error text.
    function copyRequest(m) {
        const out = { dir: 'request', id: m.id, object: m.object, type: m.type };
        if (!TYPES.has(m.type)) return 'unknown request type';
        if (m.type === 'hello') {
            if (typeof m.library !== 'string') return 'hello without a library version';
            out.library = m.library;
        } else if (m.type === 'call' || m.type === 'site_answer') {
            if (m.type === 'call') {
                out.call = copyCall(m.call);
                if (!out.call) return 'a call is [METHOD, ARG...] with text, number, boolean or null arguments';
            } else {
                if (typeof m.challenge !== 'string' || !(m.pin === null || typeof m.pin === 'string')) {
                    return 'a site answer takes a challenge text and a PIN text or null';
                }
                out.challenge = m.challenge;
                out.pin = m.pin;
            }
            const session = copySession(m.session);
            if (session) out.session = session;
        }
        return out;
    }

    function onPageMessage(ev) {
        if (ev.source !== window) return;
        const m = ev.data;
        if (!m || typeof m !== 'object' || m.ordelin !== 1) return;
        if (m.dir === 'probe') {
            toPage({ dir: 'ready', extension: EXTENSION_VERSION });
            return;
        }
        if (m.dir !== 'request') return;
        if (!Number.isSafeInteger(m.id) || typeof m.object !== 'string' ||
            m.object.length === 0 || m.object.length > MAX_OBJECT_ID) return;

        const request = copyRequest(m);
        if (typeof request === 'string') {
            toPage({ dir: 'reply', id: m.id, object: m.object, error: { code: 'bad_request', message: request } });
            return;
        }
        if (tooLarge(request)) {
            toPage({ dir: 'reply', id: m.id, object: m.object, error: { code: 'request_too_large', message: 'over 64 KiB' } });
            return;
        }
        try {
            port = port ?? openPort();
            inFlight.set(`${request.object} ${request.id}`, { id: request.id, object: request.object });
            port.postMessage(request);
        } catch (e) {
            // The extension was removed or updated under this page.
            port = null;
            failInFlight('extension_missing', String(e && e.message));
        }
    }

    // Messages the page posts before the answer wait for it, in order.
    const early = [];
    const hold = (ev) => {
        if (ev.source === window && ev.data && ev.data.ordelin === 1) early.push(ev);
    };
    window.addEventListener('message', hold);
    Promise.resolve(api.runtime.sendMessage({ ordelin: 'may-serve' })).then((answer) => {
        window.removeEventListener('message', hold);
        if (!answer || answer.serve !== true) return;
        window.addEventListener('message', onPageMessage);
        for (const ev of early.splice(0)) onPageMessage(ev);
    }, () => window.removeEventListener('message', hold));
})();
