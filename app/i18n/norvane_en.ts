<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="en">
<context>
    <name>L</name>
    <message>
        <source>Signed in with this device's key</source>
        <translation>Signed in with this device's key</translation>
    </message>
    <message>
        <source>Joined with invite</source>
        <translation>Joined with invite</translation>
    </message>
    <message>
        <source>Signed in as %@</source>
        <translation>Signed in as %@</translation>
    </message>
    <message>
        <source>Signed in</source>
        <translation>Signed in</translation>
    </message>
    <message>
        <source>your devices only</source>
        <translation>your devices only</translation>
    </message>
    <message>
        <source>one network segment</source>
        <translation>one network segment</translation>
    </message>
    <message>
        <source>internet and your devices</source>
        <translation>internet and your devices</translation>
    </message>
    <message>
        <source>Not now</source>
        <translation>Not now</translation>
    </message>
    <message>
        <source>Error: %@</source>
        <translation>Error: %@</translation>
    </message>
    <message>
        <source>Download failed: %@</source>
        <translation>Download failed: %@</translation>
    </message>
    <message>
        <source>Profiles file version %d is not supported</source>
        <translation>Profiles file version %d is not supported</translation>
    </message>
    <message>
        <source>The download is damaged (sha256 %1$@, expected %2$@). Nothing was changed.</source>
        <translation>The download is damaged (sha256 %1$@, expected %2$@). Nothing was changed.</translation>
    </message>
    <message>
        <source>build %1$@, the manifest promised %2$@</source>
        <translation>build %1$@, the manifest promised %2$@</translation>
    </message>
    <message>
        <source>Top up “%@” from the ready-made list (+%d)</source>
        <translation>Top up “%@” from the ready-made list (+%d)</translation>
    </message>
    <message>
        <source>You are in %@ — turn on the profile “%@”?</source>
        <translation>You are in %@ — turn on the profile “%@”?</translation>
    </message>
    <message>
        <source>Two-factor authentication required</source>
        <translation>Two-factor authentication required</translation>
    </message>
    <message>
        <source>Server error (HTTP %d)</source>
        <translation>Server error (HTTP %d)</translation>
    </message>
    <message>
        <source>Invalid server address</source>
        <translation>Invalid server address</translation>
    </message>
    <message>
        <source>Invalid email or password</source>
        <translation>Invalid email or password</translation>
    </message>
    <message>
        <source>Account pending admin approval</source>
        <translation>Account pending admin approval</translation>
    </message>
    <message>
        <source>Server did not return an access token</source>
        <translation>Server did not return an access token</translation>
    </message>
    <message>
        <source>Could not prepare this device's key — try again</source>
        <translation>Could not prepare this device's key — try again</translation>
    </message>
    <message>
        <source>VPN config request failed (HTTP %d)</source>
        <translation>VPN config request failed (HTTP %d)</translation>
    </message>
    <message>
        <source>Authentication rejected — sign in again</source>
        <translation>Authentication rejected — sign in again</translation>
    </message>
    <message>
        <source>Server did not return encryption key — check nv-server /config</source>
        <translation>Server did not return encryption key — check nv-server /config</translation>
    </message>
    <message>
        <source>Google sign-in failed: %@</source>
        <translation>Google sign-in failed: %@</translation>
    </message>
    <message>
        <source>Sign-in cancelled</source>
        <translation>Sign-in cancelled</translation>
    </message>
    <message>
        <source>Google sign-in did not return a valid response</source>
        <translation>Google sign-in did not return a valid response</translation>
    </message>
    <message>
        <source>Google did not return an ID token</source>
        <translation>Google did not return an ID token</translation>
    </message>
    <message>
        <source>Sign-in finished. You can close this page and return to NorvaneTunnel.</source>
        <translation>Sign-in finished. You can close this page and return to NorvaneTunnel.</translation>
    </message>
    <message>
        <source>Disconnected</source>
        <translation>Disconnected</translation>
    </message>
    <message>
        <source>Connecting…</source>
        <translation>Connecting…</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Connected</translation>
    </message>
    <message>
        <source>Access from this device has been closed. If this is a mistake, contact support</source>
        <translation>Access from this device has been closed. If this is a mistake, contact support</translation>
    </message>
    <message>
        <source>Your paid period has ended. Pay to connect again</source>
        <translation>Your paid period has ended. Pay to connect again</translation>
    </message>
    <message>
        <source>The access shared with you has been revoked. Ask for a new invitation</source>
        <translation>The access shared with you has been revoked. Ask for a new invitation</translation>
    </message>
    <message>
        <source>Wrong macOS administrator password — this is your Mac login, not your VPN account</source>
        <translation>Wrong macOS administrator password — this is your Mac login, not your VPN account</translation>
    </message>
    <message>
        <source>Administrator authorization was cancelled</source>
        <translation>Administrator authorization was cancelled</translation>
    </message>
    <message>
        <source>Admin authorization failed or was cancelled</source>
        <translation>Admin authorization failed or was cancelled</translation>
    </message>
    <message>
        <source>Password accepted, but the privileged start-up could not run: %@ is missing. This is a bug in the app — the log has the exact line.</source>
        <translation>Password accepted, but the privileged start-up could not run: %@ is missing. This is a bug in the app — the log has the exact line.</translation>
    </message>
    <message>
        <source>Password accepted, but the privileged start-up failed. The log has the exact line.</source>
        <translation>Password accepted, but the privileged start-up failed. The log has the exact line.</translation>
    </message>
    <message>
        <source>nv-client cannot be started with administrator rights: %@</source>
        <translation>nv-client cannot be started with administrator rights: %@</translation>
    </message>
</context>
</TS>
