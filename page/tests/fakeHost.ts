import { setNativeHost } from "../src/lib/native";

export interface RecordedCall { name: string; args: unknown[] }

/** Native functions answering from a table of handlers; every call is recorded in order. */
export function installFakeHost (handlers: Record<string, (...args: any[]) => unknown>)
{
    const calls: RecordedCall[] = [];
    const host: Record<string, unknown> = {};

    for (const [ name, handler ] of Object.entries (handlers))
        host[name] = async (...args: unknown[]) =>
        {
            calls.push ({ name, args });
            return { status: "ok", data: (await handler (...args)) ?? null };
        };

    setNativeHost (host);
    return calls;
}

export const param = (uid: string, value01: number, extra: Record<string, unknown> = {}) => ({
    uid, name: uid, value01, defaultVal01: 0.5, locked: false, configIndex: 0, modTargetID: "param-" + uid,
    jitter: 0, configs: [ { name: "default", choices: [] } ], ...extra
});
