// Types of the login service helper: `import { OrdelinLogin } from '@ordelin/page/login'`
// (ordelin-login.mjs), or the global `OrdelinLogin` of the plain script ordelin-login.js.
import type { OrdelinControl, Pin } from './ordelin.js';

export interface ServiceOptions {
    /** Where the service's /api/ endpoints are; default: this page's own origin. */
    baseUrl?: string;
    /** A fetch of the page's own (default: the window's). */
    fetch?: typeof fetch;
}

/**
 * A step that failed. `step` says which: 'check' (the server refused the enrolment code, the
 * token was not touched), 'serial', 'token', 'user' or 'answer' (the control failed: `code` is
 * its code in silent mode, 0 in message mode, where it has shown its own box), 'enrol',
 * 'challenge' or 'login' (the server refused: `error` and `message` are its own).
 */
export interface StepFailed {
    ok: false;
    step: 'check' | 'serial' | 'token' | 'enrol' | 'user' | 'challenge' | 'answer' | 'login';
    /** The HTTP status, 0 for a token failure or no connection. */
    status: number;
    /** The server's error code (e.g. 'bad_code', 'wrong_answer', 'locked'), 'token' or 'network'. */
    error: string;
    message: string;
    /** The control's code of a token failure in silent mode. */
    code: number;
}

export interface Enrolled {
    ok: true;
    user: string;
    serial: string;
}

export interface LoggedIn {
    ok: true;
    user: string;
    challenge: string;
    answer: string;
}

export interface LoginService {
    /** Checks the code, reads the serial, writes the new key to the token, then posts it. */
    enrol(ctrl: OrdelinControl, request: { user: string; code: string; pin: Pin }): Promise<Enrolled | StepFailed>;
    /** A challenge, the token's answer, the server's check. Without user, the token's enrolled name. */
    login(ctrl: OrdelinControl, request: { user?: string; pin: Pin; siteAnswer?: boolean }): Promise<LoggedIn | StepFailed>;
    logout(): Promise<boolean>;
    /** The user of this browser's session, or null. */
    session(): Promise<string | null>;
}

export interface OrdelinLoginStatic {
    service(options?: ServiceOptions): LoginService;
}

export declare const OrdelinLogin: OrdelinLoginStatic;
export default OrdelinLogin;

declare global {
    /** Defined by the plain script ordelin-login.js. */
    var OrdelinLogin: OrdelinLoginStatic;
}
