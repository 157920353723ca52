// The login service's protocol for a page, in the one order that is safe:
//   enrol: the server checks the code, the token's serial is read, the new key
//          is written to the token, the key goes to the server;
//   login: the server issues a challenge, the token answers it, the server
//          checks the answer.
// A wrong enrolment code is refused before anything is written to the token,
// so it cannot replace the key of a token that is already enrolled.
// `OrdelinLogin.service()` works on a control object from `Ordelin.connect()`.
// Load it as a plain script (`OrdelinLogin` becomes a global) or import
// `ordelin-login.mjs`.
(function (global) {
    'use strict';

    if (global.OrdelinLogin) return;

    // Posts JSON; every outcome becomes { ok, status, body }, a network failure
    // included (status 0).
    async function postJson(fetchFn, url, body) {
        let response;
        try {
            response = await fetchFn(url, {
                method: 'POST',
                headers: { 'Content-Type': 'application/json' },
                credentials: 'same-origin',
                body: JSON.stringify(body),
            });
        } catch (e) {
            return { ok: false, status: 0, body: { error: 'network', message: String(e && e.message || e) } };
        }
        const parsed = await response.json().catch(() => ({}));
        return { ok: response.ok, status: response.status, body: parsed && typeof parsed === 'object' ? parsed : {} };
    }

    // A failed step: what the server said, or the control's code (in silent mode;
    // 0 in message mode, where the control has shown its own box).
    function refused(step, reply) {
        return {
            ok: false,
            step,
            status: reply.status,
            error: typeof reply.body.error === 'string' ? reply.body.error : 'http_' + reply.status,
            message: typeof reply.body.message === 'string' ? reply.body.message : '',
            code: 0,
        };
    }

    async function tokenFailed(ctrl, step) {
        const code = await ctrl.WebGetErrorCode();
        return { ok: false, step, status: 0, error: 'token', message: '', code: Number(code) || 0 };
    }

    function service(options = {}) {
        const base = String(options.baseUrl || '').replace(/\/+$/, '');
        const fetchFn = options.fetch || global.fetch.bind(global);
        const url = (path) => base + path;

        return Object.freeze({
            // Enrols the inserted token for user with the administrator's one-time code.
            async enrol(ctrl, { user, code, pin }) {
                const check = await postJson(fetchFn, url('/api/enrol/check'), { user, code });
                if (!check.ok) return refused('check', check);
                const serial = await ctrl.WebGetKeySn();
                if (!serial) return tokenFailed(ctrl, 'serial');
                const key = await ctrl.WebRegisterKey(user, pin, false, '');
                if (!key) return tokenFailed(ctrl, 'token');
                const done = await postJson(fetchFn, url('/api/enrol'), { user, code, serial, key });
                if (!done.ok) return refused('enrol', done);
                return { ok: true, user: String(done.body.user || user), serial };
            },

            // Logs user in with the token's answer to a fresh challenge. Without
            // a user, the name enrolled on the token is used. siteAnswer: answer
            // with the token's answer bound to this page's origin.
            async login(ctrl, { user, pin, siteAnswer = false }) {
                let name = user;
                if (!name) {
                    name = await ctrl.WebGetUserName(pin);
                    if (!name) return tokenFailed(ctrl, 'user');
                }
                const issued = await postJson(fetchFn, url('/api/challenge'), { user: name });
                if (!issued.ok || typeof issued.body.challenge !== 'string') return refused('challenge', issued);
                const challenge = issued.body.challenge;
                const answer = siteAnswer ? await ctrl.siteAnswer(challenge, pin) : await ctrl.Web3DesCrypt(challenge, pin);
                if (!answer) return tokenFailed(ctrl, 'answer');
                const body = siteAnswer ? { user: name, challenge, siteAnswer: answer } : { user: name, challenge, answer };
                const checked = await postJson(fetchFn, url('/api/login'), body);
                if (!checked.ok) return refused('login', checked);
                return { ok: true, user: String(checked.body.user || name), challenge, answer };
            },

            async logout() {
                const r = await postJson(fetchFn, url('/api/logout'), {});
                return r.ok;
            },

            // The user of this browser's session, or null.
            async session() {
                try {
                    const r = await fetchFn(url('/api/session'), { credentials: 'same-origin' });
                    if (!r.ok) return null;
                    const body = await r.json();
                    return typeof body.user === 'string' ? body.user : null;
                } catch {
                    return null;
                }
            },
        });
    }

    global.OrdelinLogin = Object.freeze({ service });
})(globalThis);
