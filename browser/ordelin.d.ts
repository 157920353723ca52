// Types of the page library: `import { Ordelin } from '@ordelin/page'` (ordelin.mjs), or the
// globals `Ordelin` and `OrdelinError` that the plain script ordelin.js defines.

/** Why a call through the bridge failed; `OrdelinError.message` tells the user what to do. */
export type OrdelinErrorCode =
    /** The extension is not installed or is turned off: the user adds it. */
    | 'EXTENSION_MISSING'
    /** The native program is not installed, or it could not start: the user installs Ordelin. */
    | 'HOST_MISSING'
    /** The native program stopped during a call; the next call starts it again. */
    | 'HOST_EXITED'
    /** Page library, extension and native program do not share the major version or protocol. */
    | 'VERSION_MISMATCH'
    /** The machine's policy does not list this page's origin. */
    | 'ORIGIN_NOT_ALLOWED'
    /** No answer within the connect's timeout. */
    | 'TIMEOUT'
    /** The page called a method wrongly (for example with the wrong number of arguments). */
    | 'BAD_REQUEST'
    /** A request over 64 KiB. */
    | 'REQUEST_TOO_LARGE'
    /** A reply over the browsers' 1 MiB limit. */
    | 'REPLY_TOO_LARGE'
    /** Anything else that went wrong inside the bridge. */
    | 'INTERNAL'
    /** The person cancelled the program's own PIN or consent dialog. */
    | 'USER_CANCELLED'
    /** The program could not show its dialog (no desktop session). */
    | 'DIALOG_UNAVAILABLE'
    /** The origin's policy says the program asks for the PIN; the page sent one. */
    | 'PIN_DIALOG_REQUIRED'
    /** Too many native programs for this tab or this browser profile. */
    | 'TOO_MANY_OBJECTS';

/** The control's own codes, `WebGetErrorCode()` after a failure in silent mode. */
export interface OrdelinCodes {
    readonly NONE: 0;
    readonly NO_KEY: 1;
    readonly NO_DRIVER: 2;
    readonly BAD_PIN: 3;
    readonly TOO_MANY_KEYS: 4;
    readonly NAME_TOO_LONG: 5;
    readonly FILE_CHECK: 6;
    readonly FILE_DELETE: 7;
    readonly FILE_WRITE: 8;
    readonly FILE_CREATE: 9;
    readonly FILE_READ: 10;
    readonly NOT_ENROLLED: 11;
    readonly ENCRYPT: 12;
    readonly UNKNOWN: 13;
    readonly CHANGE_PIN: 14;
    readonly SERIAL: 15;
}
export type OrdelinCode = OrdelinCodes[keyof OrdelinCodes];

/** 'en' or 'zh', or a language tag such as 'zh-CN'; other languages get English. */
export type OrdelinLanguage = string;

/** A PIN argument: the PIN's text, or `Ordelin.ASK_PIN` to have the native program ask the person. */
export type Pin = string | null;

export interface MessageBox {
    caption: string;
    text: string;
}

export interface ConnectOptions {
    /** How long one call may take, in milliseconds (default 30000). */
    timeoutMs?: number;
    /** Shows the control's message boxes the page's own way instead of `window.alert`. */
    onMessageBox?: (box: MessageBox) => void | Promise<void>;
    /** The language of `OrdelinError` texts; default: the page's `<html lang>`, else the browser's. */
    language?: OrdelinLanguage;
}

/** One control: its message mode and error code are its own. Calls run in the order they were made. */
export interface OrdelinControl {
    AboutBox(): Promise<undefined>;
    /** Enrols the token: writes the user name and a new key; resolves with the key as 48 hex digits, '' on failure. */
    WebRegisterKey(strUserName: string, strKeyPin: Pin, bJni: boolean, srtExt: string): Promise<string>;
    /** 0 when the PIN is right; on failure nonzero. */
    WebVerifyPin(strKeyPin: Pin): Promise<number>;
    /** The text encrypted under the token's key (triple DES, upper-case hex), '' on failure. */
    Web3DesCrypt(pCryptData: string, pKeyPin: Pin): Promise<string>;
    /** The user name enrolled on the token, '' on failure. */
    WebGetUserName(strKeyPin: Pin): Promise<string>;
    WebHashData(pHashData: string): Promise<string>;
    /** The token's serial number, '' on failure. */
    WebGetKeySn(): Promise<string>;
    /** 0 when the PIN was changed; on failure nonzero. */
    WebChangeUserPin(strOldPin: Pin, strNewPin: Pin): Promise<number>;
    WebSaveUserData(pData: string): Promise<number>;
    WebGetUserData(): Promise<string>;
    /** How many tokens are inserted; -1 when the key device library is missing. */
    WebKeyExist(): Promise<number>;
    /** true (the default): failures show a message box; false: silent, read `WebGetErrorCode()`. */
    WebShowInternalMsg(ShowMsg: boolean): Promise<undefined>;
    /** The last failure's code in silent mode (see `Ordelin.CODES`); 0 in message mode. */
    WebGetErrorCode(): Promise<number>;
    WebGet_IDEID(): Promise<string>;
    WebGet_CPUID(): Promise<string>;
    /** The token's answer to a server challenge, bound to this page's origin: 64 hex digits, '' on failure. */
    siteAnswer(challenge: string, pin?: Pin): Promise<string>;
    /** Ends this object's native program at once; a later call starts a new one. */
    close(): Promise<void>;
}

export interface OrdelinStatic {
    readonly VERSION: string;
    /** The methods in interface order, each with its argument names (`:bool` marks a boolean). */
    readonly METHODS: readonly string[];
    /** Pass as a PIN to have the native program ask the person in its own dialog. */
    readonly ASK_PIN: null;
    /** Every `OrdelinError` code by name. */
    readonly ERRORS: { readonly [C in OrdelinErrorCode]: C };
    /** The control's codes by name. */
    readonly CODES: OrdelinCodes;
    /** What a code of `WebGetErrorCode()` means, for the user ('' for an unknown code). */
    describeCode(code: number, language?: OrdelinLanguage): string;
    /** The text an `OrdelinError` of this code shows. */
    errorText(code: OrdelinErrorCode, language?: OrdelinLanguage): string;
    /** One control object; rejects with an `OrdelinError`. */
    connect(options?: ConnectOptions): Promise<OrdelinControl>;
}

export declare class OrdelinError extends Error {
    constructor(code: OrdelinErrorCode, detail?: string, language?: OrdelinLanguage);
    readonly name: 'OrdelinError';
    readonly code: OrdelinErrorCode;
    /** For the developer's console, never for the user. */
    readonly detail?: string;
}

export declare const Ordelin: OrdelinStatic;
export default Ordelin;

declare global {
    /** Defined by the plain script ordelin.js. */
    var Ordelin: OrdelinStatic;
    var OrdelinError: {
        new (code: OrdelinErrorCode, detail?: string, language?: OrdelinLanguage): OrdelinError;
        prototype: OrdelinError;
    };
}
