// A login page's script written against the page library's types: it must
// compile with --strict, and each misuse marked below must not.
import { Ordelin, OrdelinError } from '@ordelin/page';
import type { OrdelinControl, OrdelinErrorCode } from '@ordelin/page';
import { OrdelinLogin } from '@ordelin/page/login';

const service = OrdelinLogin.service({ baseUrl: '' });

function show(text: string): void {
    const out = document.getElementById('out');
    if (out) out.textContent = text;
}

// What the user reads for a bridge failure: the error's own text, or a page's
// own words for the codes it handles itself.
function explain(e: unknown): string {
    if (!(e instanceof OrdelinError)) return String(e);
    const code: OrdelinErrorCode = e.code;
    switch (code) {
        case Ordelin.ERRORS.EXTENSION_MISSING:
            return e.message + ' (see the install page)';
        case 'USER_CANCELLED':
            return '';
        default:
            return e.message;
    }
}

async function enrol(user: string, code: string, pin: string): Promise<void> {
    const ctrl: OrdelinControl = await Ordelin.connect({ timeoutMs: 20000, language: 'zh-CN' });
    await ctrl.WebShowInternalMsg(false);
    const r = await service.enrol(ctrl, { user, code, pin });
    if (r.ok) {
        show(`enrolled ${r.user} on ${r.serial}`);
    } else if (r.step === 'check') {
        show(`code refused: ${r.error}`);
    } else if (r.error === 'token') {
        show(r.code === Ordelin.CODES.BAD_PIN ? 'wrong PIN or a busy token' : Ordelin.describeCode(r.code));
    } else {
        show(r.message);
    }
}

async function login(pin: string | null): Promise<string | null> {
    const ctrl = await Ordelin.connect({ onMessageBox: async ({ caption, text }) => { show(caption + ': ' + text); } });
    const r = await service.login(ctrl, { pin: pin ?? Ordelin.ASK_PIN });
    const count: number = await ctrl.WebKeyExist();
    if (count !== 1) show(`${count} tokens`);
    const answer: string = await ctrl.siteAnswer('challenge');
    void answer;
    await ctrl.close();
    return r.ok ? r.user : null;
}

// Misuses the types must catch.
async function misuses(ctrl: OrdelinControl): Promise<void> {
    // @ts-expect-error: a PIN is a string or ASK_PIN, not a number
    await ctrl.WebVerifyPin(1234);
    // @ts-expect-error: WebRegisterKey takes four arguments
    await ctrl.WebRegisterKey('alice', '1234');
    // @ts-expect-error: not a method of the control
    await ctrl.WebDeleteKey();
    // @ts-expect-error: WebGetKeySn resolves with a string
    const n: number = await ctrl.WebGetKeySn();
    // @ts-expect-error: not an error code
    const c: OrdelinErrorCode = 'NO_SUCH_CODE';
    // @ts-expect-error: a failed step has no serial
    const r = await service.enrol(ctrl, { user: 'a', code: 'b', pin: 'c' }); if (!r.ok) show(r.serial);
    void n; void c;
}

// The plain script's globals carry the same types.
const viaGlobal: typeof Ordelin = globalThis.Ordelin;
void viaGlobal;

export { enrol, login, explain, misuses };
