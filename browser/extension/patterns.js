// The content-script match patterns the native program allows, read as its policy
// reads them. Loaded before background.js (Firefox's background scripts, Chromium's
// importScripts) and by the browser suite's table of cases.
'use strict';

globalThis.OrdelinPatterns = (() => {
    // SCHEME://HOST[:PORT]/* with HOST a name, an address or *.NAME, as the program
    // writes them; anything else is dropped rather than handed to the browser.
    const PATTERN = /^(https?):\/\/(\*\.)?([a-z0-9-]+(?:\.[a-z0-9-]+)*)(?::([0-9]{1,5}))?\/\*$/;

    function parsePattern(text) {
        const m = typeof text === 'string' ? PATTERN.exec(text) : null;
        if (!m) return null;
        return { text, scheme: m[1], anySubdomain: Boolean(m[2]), host: m[3], port: m[4] ?? null };
    }

    // Firefox ignores a port in a content script's match pattern (a pattern with one
    // matches nothing), so the script is registered for the host on every port and
    // asks the background whether its frame's exact origin is allowed before it
    // answers anything.
    function registeredForm(p) {
        return `${p.scheme}://${p.anySubdomain ? '*.' : ''}${p.host}/*`;
    }

    // As the program's policy reads its entries: a pattern without a port is the
    // scheme's default port, and *.NAME is every subdomain of NAME but not NAME itself.
    function originMatches(p, origin) {
        let url;
        try {
            url = new URL(origin);
        } catch {
            return false;
        }
        if (url.protocol !== `${p.scheme}:` || url.port !== (p.port ?? '')) return false;
        return p.anySubdomain ? url.hostname.endsWith(`.${p.host}`) : url.hostname === p.host;
    }

    return Object.freeze({ parsePattern, registeredForm, originMatches });
})();
