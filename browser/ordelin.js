// The page's side of the login bridge: `await Ordelin.connect()` gives an object
// with the control's fifteen methods, each returning a Promise of the control's value.
// It carries calls only; the extension adds the origin and the native program does
// the token work. Load it as a plain script (`Ordelin` and `OrdelinError` become
// globals) or import `ordelin.mjs`, which re-exports the same objects.
(function (global) {
    'use strict';

    if (global.Ordelin) return; // loaded twice (script and module): one channel per page

    const VERSION = '1.1.0';
    const PROTOCOL = 2;
    const DEFAULT_TIMEOUT_MS = 30000;
    // A call that may ask the person (a PIN in the native program's dialog, or
    // consent) waits at least this long: the dialog itself gives up after a minute,
    // and a call may show two (consent, then the PIN).
    const PERSON_WAIT_MS = 180000;
    // A PIN argument that says "ask the person in the native program's dialog".
    const ASK_PIN = null;
    // The content script answers a probe at once; silence this long means no extension.
    const EXTENSION_WAIT_MS = 1000;

    // The control's methods in its interface order: name, then the argument names,
    // `:bool` marking a boolean (the same lines as `ordelin --help` prints).
    const METHODS = [
        'AboutBox',
        'WebRegisterKey strUserName strKeyPin bJni:bool srtExt',
        'WebVerifyPin strKeyPin',
        'Web3DesCrypt pCryptData pKeyPin',
        'WebGetUserName strKeyPin',
        'WebHashData pHashData',
        'WebGetKeySn',
        'WebChangeUserPin strOldPin strNewPin',
        'WebSaveUserData pData',
        'WebGetUserData',
        'WebKeyExist',
        'WebShowInternalMsg ShowMsg:bool',
        'WebGetErrorCode',
        'WebGet_IDEID',
        'WebGet_CPUID',
    ];

    // Calls that set a mode of the control: a native program restarted behind the
    // page's back gets the latest of each again before the next call.
    const MODE_SETTERS = new Set(['WebShowInternalMsg']);

    // Calls the administrator's policy may have the native program confirm with
    // the person, whatever PINs the page passes.
    const MAY_ASK_CONSENT = new Set(['WebRegisterKey', 'WebChangeUserPin', 'WebSaveUserData', 'WebGet_IDEID', 'WebGet_CPUID']);

    // What the user reads; each says what to do about it.
    const ERROR_TEXTS = {
        EXTENSION_MISSING:
            'This page cannot reach a USB key token in this browser: the Ordelin login extension or the ' +
            'Ordelin program is not installed, or this website is not among those allowed to use the token ' +
            'on this computer. Install both (or ask your administrator), then reload this page.',
        HOST_MISSING:
            'The Ordelin program is not installed on this computer, or it could not start. ' +
            'Install Ordelin (or ask your administrator to), then reload this page.',
        HOST_EXITED:
            'The Ordelin program stopped while it was working. Check that the token is inserted and try again.',
        VERSION_MISMATCH:
            'This page, the Ordelin login extension and the Ordelin program do not fit together. ' +
            'Update the extension and the Ordelin program to the current versions, then reload this page.',
        ORIGIN_NOT_ALLOWED:
            'This website is not allowed to use your USB key token on this computer. ' +
            'If you trust it, ask your administrator to allow it.',
        TIMEOUT:
            'The USB key token did not answer in time. Check that it is inserted and try again.',
        BAD_REQUEST:
            'This page sent the login program a request it cannot handle. Reload the page; ' +
            'if it happens again, tell the website\'s operator.',
        REQUEST_TOO_LARGE:
            'This page sent more data than the USB key token accepts. Tell the website\'s operator.',
        REPLY_TOO_LARGE:
            'The USB key token returned more data than the browser can pass on. Tell the website\'s operator.',
        USER_CANCELLED:
            'You cancelled the request to use your USB key token. Nothing was done with the token.',
        DIALOG_UNAVAILABLE:
            'The Ordelin program could not show its window to ask for your PIN or your consent. ' +
            'Use this page in a desktop session where Ordelin can open a window, or ask your administrator.',
        PIN_DIALOG_REQUIRED:
            'For this website your PIN may only be typed into the Ordelin program\'s own window, not into ' +
            'the page. Tell the website\'s operator; do not type your PIN into this page.',
        TOO_MANY_OBJECTS:
            'Too many pages or parts of this page are using the USB key token at once. ' +
            'Close other pages that use it, then reload this page.',
        INTERNAL:
            'The Ordelin login program failed. Reload the page and try again; ' +
            'if it happens again, reinstall Ordelin.',
    };

    // The same texts in Chinese; a code missing here falls back to English.
    const ERROR_TEXTS_ZH = {
        EXTENSION_MISSING:
            '本页无法在此浏览器中使用 USB 钥匙盘：未安装 Ordelin 登录扩展或 Ordelin 程序，' +
            '或此网站不在这台计算机允许使用钥匙盘的网站之列。请安装两者（或联系管理员），然后重新加载本页。',
        HOST_MISSING:
            '此计算机未安装 Ordelin 程序，或程序无法启动。请安装 Ordelin（或请管理员安装），然后重新加载本页。',
        HOST_EXITED:
            'Ordelin 程序在工作中停止了。请检查钥匙盘是否已插入，然后重试。',
        VERSION_MISMATCH:
            '本页、Ordelin 登录扩展和 Ordelin 程序的版本不匹配。请将扩展和 Ordelin 程序更新到当前版本，然后重新加载本页。',
        ORIGIN_NOT_ALLOWED:
            '此网站不允许在这台计算机上使用您的 USB 钥匙盘。如果您信任它，请联系管理员允许它。',
        TIMEOUT:
            'USB 钥匙盘没有及时响应。请检查它是否已插入，然后重试。',
        BAD_REQUEST:
            '本页向登录程序发送了无法处理的请求。请重新加载本页；如果再次出现，请告知网站的运营者。',
        REQUEST_TOO_LARGE:
            '本页发送的数据超出了 USB 钥匙盘能接受的大小。请告知网站的运营者。',
        REPLY_TOO_LARGE:
            'USB 钥匙盘返回的数据超出了浏览器能传递的大小。请告知网站的运营者。',
        INTERNAL:
            'Ordelin 登录程序出错。请重新加载本页并重试；如果再次出现，请重新安装 Ordelin。',
        USER_CANCELLED:
            '您取消了使用 USB 钥匙盘的请求，钥匙盘未做任何操作。',
        DIALOG_UNAVAILABLE:
            'Ordelin 程序无法显示输入 PIN 码的窗口。请在桌面会话中重试，或联系管理员。',
        PIN_DIALOG_REQUIRED:
            '此网站必须让 Ordelin 程序自己询问 PIN 码。请告知网站的运营者。',
        TOO_MANY_OBJECTS:
            '本页同时打开了太多钥匙盘连接。请关闭其他登录页面，然后重新加载本页。',
    };

    // Texts by language; a page picks one with connect({ language }) or by its
    // own <html lang>, else the browser's first language decides.
    const TEXTS = { en: ERROR_TEXTS, zh: ERROR_TEXTS_ZH };

    function languageOf(requested) {
        const doc = global.document && global.document.documentElement;
        const nav = global.navigator;
        const wanted = String(requested || (doc && doc.lang) || (nav && nav.language) || 'en').toLowerCase();
        return wanted.split('-')[0] === 'zh' ? 'zh' : 'en';
    }

    function errorText(code, language) {
        const table = TEXTS[languageOf(language)];
        return Object.prototype.hasOwnProperty.call(table, code) ? table[code] : ERROR_TEXTS[code];
    }

    // The control's own failure codes (WebGetErrorCode in silent mode), with what
    // each means in both languages.
    const CODES = [
        ['NONE', 'no failure', '没有错误'],
        ['NO_KEY', 'no token is inserted', '未检测到电子钥匙盘'],
        ['NO_DRIVER', 'the key device library is not installed', '未检测到电子钥匙盘驱动程序'],
        ['BAD_PIN', 'the PIN is wrong, or the token is busy or locked', '输入钥匙盘密码错误'],
        ['TOO_MANY_KEYS', 'more than one token is inserted', '插入的电子钥匙盘太多'],
        ['NAME_TOO_LONG', 'the user name is too long for the token', '用户名长度太长'],
        ['FILE_CHECK', 'the token\'s key file could not be checked', '检测私钥文件失败'],
        ['FILE_DELETE', 'the token\'s old key file could not be deleted', '删除私钥文件信息失败'],
        ['FILE_WRITE', 'the token\'s key file could not be written', '写入私钥文件信息失败'],
        ['FILE_CREATE', 'the token\'s key file could not be created', '创建私钥文件信息失败'],
        ['FILE_READ', 'the token\'s key file could not be read', '读取私钥文件出错'],
        ['NOT_ENROLLED', 'the token is not enrolled', '该KEY没有注册用户名'],
        ['ENCRYPT', 'the text could not be encrypted', '加密数据失败'],
        ['UNKNOWN', 'an unexpected failure', '出现未知错误！'],
        ['CHANGE_PIN', 'the PIN could not be changed', '修改电子钥匙盘PIN码失败'],
        ['SERIAL', 'the token\'s serial number could not be read', '获取KEY序列号失败'],
    ];

    function describeCode(code, language) {
        const row = CODES[code];
        if (!Number.isInteger(code) || !row) return '';
        return languageOf(language) === 'zh' ? row[2] : row[1];
    }

    class OrdelinError extends Error {
        constructor(code, detail, language) {
            const known = Object.prototype.hasOwnProperty.call(ERROR_TEXTS, code);
            super(errorText(known ? code : 'INTERNAL', language));
            this.name = 'OrdelinError';
            this.code = known ? code : 'INTERNAL';
            // For the developer's console, never for the user.
            if (detail) this.detail = String(detail);
        }
    }

    function major(version) {
        return typeof version === 'string' ? version.split('.')[0] : '';
    }

    function randomObjectId() {
        const bytes = new Uint8Array(16);
        global.crypto.getRandomValues(bytes);
        return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    }

    function errorFromReply(error, language) {
        const code = error && typeof error.code === 'string' ? error.code.toUpperCase() : 'INTERNAL';
        return new OrdelinError(code, error && error.message, language);
    }

    // One window listener for every object of the page.
    const channel = {
        nextId: 1,
        waiting: new Map(), // request id -> { object, settle }
        readyWaiters: [],
        extensionVersion: null,

        listen() {
            global.addEventListener('message', (ev) => {
                if (ev.source !== global) return;
                const m = ev.data;
                if (!m || typeof m !== 'object' || m.ordelin !== 1) return;
                if (m.dir === 'ready') {
                    this.extensionVersion = String(m.extension);
                    for (const wake of this.readyWaiters.splice(0)) wake();
                } else if (m.dir === 'reply') {
                    const w = this.waiting.get(m.id);
                    if (!w || w.object !== m.object) return;
                    this.waiting.delete(m.id);
                    w.settle(m);
                }
            });
        },

        post(message) {
            global.postMessage(Object.assign({ ordelin: 1 }, message), '*');
        },

        findExtension(waitMs, language) {
            if (this.extensionVersion !== null) return Promise.resolve(this.extensionVersion);
            return new Promise((resolve, reject) => {
                const timer = setTimeout(() => {
                    this.readyWaiters = this.readyWaiters.filter((w) => w !== wake);
                    reject(new OrdelinError('EXTENSION_MISSING', undefined, language));
                }, waitMs);
                const wake = () => {
                    clearTimeout(timer);
                    resolve(this.extensionVersion);
                };
                this.readyWaiters.push(wake);
                this.post({ dir: 'probe' });
            });
        },

        // Resolves with the reply; rejects with a typed error.
        request(object, fields, timeoutMs, language) {
            const id = this.nextId++;
            return new Promise((resolve, reject) => {
                const timer = setTimeout(() => {
                    this.waiting.delete(id);
                    reject(new OrdelinError('TIMEOUT', undefined, language));
                }, timeoutMs);
                this.waiting.set(id, {
                    object,
                    settle: (reply) => {
                        clearTimeout(timer);
                        if (reply.error) reject(errorFromReply(reply.error, language));
                        else resolve(reply);
                    },
                });
                this.post(Object.assign({ dir: 'request', id, object }, fields));
            });
        },
    };

    class OrdelinControl {
        constructor(object, timeoutMs, onMessageBox, language) {
            this._object = object;
            this._language = language;
            this._timeoutMs = timeoutMs;
            this._onMessageBox = onMessageBox;
            this._modes = new Map(); // mode setter -> its latest call
            this._tail = Promise.resolve();
        }

        // Ends this object's native program; a later call starts a new one.
        close() {
            return this._inOrder(() =>
                channel.request(this._object, { type: 'close' }, this._timeoutMs, this._language)
                    .then(() => undefined));
        }

        _inOrder(job) {
            const run = this._tail.then(job, job);
            this._tail = run.catch(() => undefined);
            return run;
        }

        // fields: the request's own ({type, ...}); asksPerson: the native program may
        // wait for the person before it answers.
        _invoke(fields, asksPerson) {
            return this._inOrder(async () => {
                const session = { library: VERSION, replay: Array.from(this._modes.values()) };
                const timeoutMs = asksPerson ? Math.max(this._timeoutMs, PERSON_WAIT_MS) : this._timeoutMs;
                const reply = await channel.request(
                    this._object, Object.assign({ session }, fields), timeoutMs, this._language);
                const call = fields.call;
                if (call && MODE_SETTERS.has(call[0])) this._modes.set(call[0], call);
                for (const box of Array.isArray(reply.messages) ? reply.messages : []) {
                    const shown = { caption: String(box.caption), text: String(box.text) };
                    if (this._onMessageBox) await this._onMessageBox(shown);
                    else global.alert(shown.text);
                }
                return reply.result === null ? undefined : reply.result;
            });
        }

        // The token's answer to the site's challenge, bound to this page's origin as
        // the browser reports it: lowercase hex, or '' when the token refused (the
        // control's error code says why). The PIN is asked in the native program's
        // dialog unless the page passes one.
        siteAnswer(challenge, pin = ASK_PIN, ...more) {
            if (more.length || typeof challenge !== 'string' || !(pin === ASK_PIN || typeof pin === 'string')) {
                return Promise.reject(new OrdelinError('BAD_REQUEST', 'siteAnswer takes a challenge text and a PIN text or Ordelin.ASK_PIN'));
            }
            return this._invoke({ type: 'site_answer', challenge, pin }, true);
        }
    }

    for (const line of METHODS) {
        const [name, ...args] = line.split(' ');
        Object.defineProperty(OrdelinControl.prototype, name, {
            value: function (...given) {
                if (given.length !== args.length) {
                    return Promise.reject(new OrdelinError('BAD_REQUEST',
                        `${name} takes ${args.length} argument(s), not ${given.length}`, this._language));
                }
                const asksPerson = given.includes(ASK_PIN) || MAY_ASK_CONSENT.has(name);
                return this._invoke({ type: 'call', call: [name, ...given] }, asksPerson);
            },
        });
    }

    // An object the page dropped ends its native program, as a removed <object> would.
    const dropped = typeof FinalizationRegistry === 'function'
        ? new FinalizationRegistry((object) => {
            channel.post({ dir: 'request', id: channel.nextId++, object, type: 'close' });
        })
        : null;

    async function connect(options = {}) {
        const timeoutMs = options.timeoutMs > 0 ? options.timeoutMs : DEFAULT_TIMEOUT_MS;
        const onMessageBox = typeof options.onMessageBox === 'function' ? options.onMessageBox : null;
        const language = options.language;
        const extension = await channel.findExtension(Math.min(timeoutMs, EXTENSION_WAIT_MS), language);
        if (major(extension) !== major(VERSION)) {
            throw new OrdelinError('VERSION_MISMATCH', `library ${VERSION}, extension ${extension}`, language);
        }
        const object = randomObjectId();
        // A program that failed its hello (refused, too old, silent) is not kept running.
        const discard = () => channel.request(object, { type: 'close' }, timeoutMs, language).catch(() => undefined);
        let hello;
        try {
            hello = await channel.request(object, { type: 'hello', library: VERSION }, timeoutMs, language);
        } catch (e) {
            discard();
            throw e;
        }
        if (major(hello.version) !== major(VERSION) || hello.protocol !== PROTOCOL) {
            discard();
            throw new OrdelinError('VERSION_MISMATCH',
                `library ${VERSION}, native program ${hello.version} protocol ${hello.protocol}`, language);
        }
        const control = new OrdelinControl(object, timeoutMs, onMessageBox, language);
        if (dropped) dropped.register(control, object);
        return control;
    }

    channel.listen();
    global.OrdelinError = OrdelinError;
    global.Ordelin = Object.freeze({
        VERSION,
        ASK_PIN,
        METHODS: Object.freeze(METHODS.slice()),
        // OrdelinError codes by name: Ordelin.ERRORS.HOST_MISSING === 'HOST_MISSING'.
        ERRORS: Object.freeze(Object.fromEntries(Object.keys(ERROR_TEXTS).map((c) => [c, c]))),
        // The control's codes by name: Ordelin.CODES.BAD_PIN === 3.
        CODES: Object.freeze(Object.fromEntries(CODES.map(([name], i) => [name, i]))),
        // What a code of WebGetErrorCode means, in the page's language or the one given.
        describeCode,
        // The text an OrdelinError code shows, in the page's language or the one given.
        errorText: (code, language) => errorText(code, language) || errorText('INTERNAL', language),
        connect,
    });
})(globalThis);
