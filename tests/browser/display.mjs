// An X display of the suite's own (Xvfb) for the native program's PIN dialog, and
// the person at it: xdotool finds the dialog's window and types, ImageMagick's
// import takes a screenshot.
import { execFile, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { promisify } from 'node:util';

const run = promisify(execFile);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class Display {
    // The first display number from 140 on that no X server holds.
    static async start() {
        for (let n = 140; n < 240; n++) {
            if (existsSync(`/tmp/.X${n}-lock`) || existsSync(`/tmp/.X11-unix/X${n}`)) continue;
            const child = spawn('Xvfb', [`:${n}`, '-screen', '0', '1024x768x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
            const exited = new Promise((resolve) => child.once('exit', resolve));
            child.once('error', () => {});
            const display = new Display(`:${n}`, child);
            const until = Date.now() + 10000;
            while (Date.now() < until) {
                if (child.exitCode !== null || child.signalCode !== null) break;
                if (await display.answers()) return display;
                await sleep(50);
            }
            child.kill('SIGKILL');
            await exited;
            if (!existsSync('/usr/bin/Xvfb')) throw new Error('Xvfb is not installed (Debian package xvfb)');
        }
        throw new Error('no free X display between :140 and :239');
    }

    constructor(name, child) {
        this.name = name;
        this.child = child;
    }

    env() {
        return { DISPLAY: this.name };
    }

    async answers() {
        try {
            await this.xdotool(['getdisplaygeometry']);
            return true;
        } catch {
            return false;
        }
    }

    // Every xdotool call has a deadline: a bad pattern makes it loop for ever.
    xdotool(args) {
        return run('timeout', ['5', 'xdotool', ...args], { env: Object.assign({}, process.env, this.env()) });
    }

    // The ids of the visible windows whose class is cls, polled until one shows.
    async waitForWindow(cls, ms = 20000) {
        const until = Date.now() + ms;
        while (Date.now() < until) {
            try {
                const { stdout } = await this.xdotool(['search', '--onlyvisible', '--class', `^${cls}$`]);
                const ids = stdout.split('\n').filter(Boolean);
                if (ids.length) return ids;
            } catch {
                // none yet (xdotool exits 1)
            }
            await sleep(20);
        }
        throw new Error(`no ${cls} window on ${this.name} within ${ms} ms`);
    }

    async screenshot(file) {
        await run('timeout', ['10', 'import', '-window', 'root', file], { env: Object.assign({}, process.env, this.env()) });
    }

    async type(text) {
        await this.xdotool(['type', '--delay', '30', '--', text]);
        await this.xdotool(['key', 'Return']);
    }

    stop() {
        this.child.kill('SIGTERM');
    }
}
