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
        <source>session.health.help</source>
        <translation>How long the tunnel has been up without a break, the latest measured ping to the server, and how many times the client reconnected during this session.</translation>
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
        <source>You are in %@ — turn on the ready-made profile “%@”?</source>
        <translation>You are in %@ — turn on the ready-made profile “%@”?</translation>
    </message>
    <message>
        <source>You are in %@ — turn off the profile “%@”?</source>
        <translation>You are in %@ — turn off the profile “%@”?</translation>
    </message>
    <message>
        <source>Add ready-made: %@</source>
        <translation>Add ready-made: %@</translation>
    </message>
    <message>
        <source>Could not unpack the update: %@</source>
        <translation>Could not unpack the update: %@</translation>
    </message>
    <message>
        <source>The download is not this app's update: %@</source>
        <translation>The download is not this app's update: %@</translation>
    </message>
    <message>
        <source>The update's code signature is broken: %@</source>
        <translation>The update's code signature is broken: %@</translation>
    </message>
    <message>
        <source>Could not replace the app: %@</source>
        <translation>Could not replace the app: %@</translation>
    </message>
    <message>
        <source>no app bundle in the archive</source>
        <translation>no app bundle in the archive</translation>
    </message>
    <message>
        <source>bundle id %1$@, expected %2$@</source>
        <translation>bundle id %1$@, expected %2$@</translation>
    </message>
    <message>
        <source>the app's executable is missing</source>
        <translation>the app's executable is missing</translation>
    </message>
    <message>
        <source>Norvane Tunnel — Sign In</source>
        <translation>Norvane Tunnel — Sign In</translation>
    </message>
    <message>
        <source>Sign In</source>
        <translation>Sign In</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>6-digit code</source>
        <translation>6-digit code</translation>
    </message>
    <message>
        <source>Server</source>
        <translation>Server</translation>
    </message>
    <message>
        <source>Email</source>
        <translation>Email</translation>
    </message>
    <message>
        <source>TOTP Code</source>
        <translation>TOTP Code</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Verify</source>
        <translation>Verify</translation>
    </message>
    <message>
        <source>Sign in with Google</source>
        <translation>Sign in with Google</translation>
    </message>
    <message>
        <source>Add this device without a password</source>
        <translation>Add this device without a password</translation>
    </message>
    <message>
        <source>I have an invite instead</source>
        <translation>I have an invite instead</translation>
    </message>
    <message>
        <source>Create Account</source>
        <translation>Create Account</translation>
    </message>
    <message>
        <source>Add this device</source>
        <translation>Add this device</translation>
    </message>
    <message>
        <source>On a device where you are already signed in, open Account → Approve New Device and enter this code:</source>
        <translation>On a device where you are already signed in, open Account → Approve New Device and enter this code:</translation>
    </message>
    <message>
        <source>Waiting for approval…</source>
        <translation>Waiting for approval…</translation>
    </message>
    <message>
        <source>Approved</source>
        <translation>Approved</translation>
    </message>
    <message>
        <source>The code expired. Start again to get a new one.</source>
        <translation>The code expired. Start again to get a new one.</translation>
    </message>
    <message>
        <source>Norvane Tunnel — Create Account</source>
        <translation>Norvane Tunnel — Create Account</translation>
    </message>
    <message>
        <source>First Name</source>
        <translation>First Name</translation>
    </message>
    <message>
        <source>Last Name</source>
        <translation>Last Name</translation>
    </message>
    <message>
        <source>Optional</source>
        <translation>Optional</translation>
    </message>
    <message>
        <source>Confirm</source>
        <translation>Confirm</translation>
    </message>
    <message>
        <source>Confirm password</source>
        <translation>Confirm password</translation>
    </message>
    <message>
        <source>Passwords don't match</source>
        <translation>Passwords don't match</translation>
    </message>
    <message>
        <source>Your account was created. Access is pending administrator approval.</source>
        <translation>Your account was created. Access is pending administrator approval.</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Norvane Tunnel — I Have an Invite</source>
        <translation>Norvane Tunnel — I Have an Invite</translation>
    </message>
    <message>
        <source>I Have an Invite</source>
        <translation>I Have an Invite</translation>
    </message>
    <message>
        <source>This device generates its own key — the private half never leaves it.</source>
        <translation>This device generates its own key — the private half never leaves it.</translation>
    </message>
    <message>
        <source>invite code</source>
        <translation>invite code</translation>
    </message>
    <message>
        <source>Invite</source>
        <translation>Invite</translation>
    </message>
    <message>
        <source>Join</source>
        <translation>Join</translation>
    </message>
    <message>
        <source>Done</source>
        <translation>Done</translation>
    </message>
    <message>
        <source>Joined as "%@"</source>
        <translation>Joined as "%@"</translation>
    </message>
    <message>
        <source>Access expires %@</source>
        <translation>Access expires %@</translation>
    </message>
    <message>
        <source>Join failed (HTTP %d)</source>
        <translation>Join failed (HTTP %d)</translation>
    </message>
    <message>
        <source>Invite is invalid, expired, or already used</source>
        <translation>Invite is invalid, expired, or already used</translation>
    </message>
    <message>
        <source>Server did not return an encryption key</source>
        <translation>Server did not return an encryption key</translation>
    </message>
    <message>
        <source>The server's answer to the invite is not usable (%@); nothing was changed</source>
        <translation>The server's answer to the invite is not usable (%@); nothing was changed</translation>
    </message>
</context>
<context>
    <name>L</name>
    <!-- network, access and payment windows -->
    <message>
        <source>Sign in with an account to share access</source>
        <translation>Sign in with an account to share access</translation>
    </message>
    <message>
        <source>Not enough wallet balance. Open Pay, or share from remaining VPN time.</source>
        <translation>Not enough wallet balance. Open Pay, or share from remaining VPN time.</translation>
    </message>
    <message>
        <source>Not enough remaining VPN time for this pack.</source>
        <translation>Not enough remaining VPN time for this pack.</translation>
    </message>
    <message>
        <source>Your VPN has no time limit to transfer. Pay from the wallet instead.</source>
        <translation>Your VPN has no time limit to transfer. Pay from the wallet instead.</translation>
    </message>
    <message>
        <source>Billing is not configured on this server yet</source>
        <translation>Billing is not configured on this server yet</translation>
    </message>
    <message>
        <source>Server wasn't started with -authorized-keys — device-key auth is disabled</source>
        <translation>Server wasn't started with -authorized-keys — device-key auth is disabled</translation>
    </message>
    <message>
        <source>Already gone</source>
        <translation>Already gone</translation>
    </message>
    <message>
        <source>1 day</source>
        <translation>1 day</translation>
    </message>
    <message>
        <source>7 days</source>
        <translation>7 days</translation>
    </message>
    <message>
        <source>30 days</source>
        <translation>30 days</translation>
    </message>
    <message>
        <source>devices only</source>
        <translation>devices only</translation>
    </message>
    <message>
        <source>devices + internet</source>
        <translation>devices + internet</translation>
    </message>
    <message>
        <source>devices: %d, online %d</source>
        <translation>devices: %d, online %d</translation>
    </message>
    <message>
        <source>Sign in again: the server did not accept this device's sign-in.</source>
        <translation>Sign in again: the server did not accept this device's sign-in.</translation>
    </message>
    <message>
        <source>Networks are not available right now. Try again in a minute.</source>
        <translation>Networks are not available right now. Try again in a minute.</translation>
    </message>
    <message>
        <source>That network is no longer there.</source>
        <translation>That network is no longer there.</translation>
    </message>
    <message>
        <source>The request failed</source>
        <translation>The request failed</translation>
    </message>
    <message>
        <source>This invite will take %@ from your remaining VPN. Unused QR is restored.</source>
        <translation>This invite will take %@ from your remaining VPN. Unused QR is restored.</translation>
    </message>
    <message>
        <source>This invite will hold %@. Balance: %@. Unused QR is refunded.</source>
        <translation>This invite will hold %@. Balance: %@. Unused QR is refunded.</translation>
    </message>
    <message>
        <source>Looking up the price…</source>
        <translation>Looking up the price…</translation>
    </message>
    <message>
        <source>Sharing is free on this server.</source>
        <translation>Sharing is free on this server.</translation>
    </message>
    <message>
        <source>Your VPN has no time limit.</source>
        <translation>Your VPN has no time limit.</translation>
    </message>
    <message>
        <source>Your VPN until %@</source>
        <translation>Your VPN until %@</translation>
    </message>
    <message>
        <source>Pay %@</source>
        <translation>Pay %@</translation>
    </message>
    <message>
        <source>Apple Pay</source>
        <translation>Apple Pay</translation>
    </message>
    <message>
        <source>Card number</source>
        <translation>Card number</translation>
    </message>
    <message>
        <source>Payment was not completed</source>
        <translation>Payment was not completed</translation>
    </message>
    <message>
        <source>Payment is still processing — reopen Pay in a minute to check.</source>
        <translation>Payment is still processing — reopen Pay in a minute to check.</translation>
    </message>
</context>
<context>
    <name>L</name>
    <!-- network, access and payment windows: the views -->
    <message>
        <source>Norvane Tunnel — My networks</source>
        <translation>Norvane Tunnel — My networks</translation>
    </message>
    <message>
        <source>My networks</source>
        <translation>My networks</translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation>Refresh</translation>
    </message>
    <message>
        <source>A network is your own group of devices: they see each other by name, and nobody else gets in. Invite a device with a QR code or a link.</source>
        <translation>A network is your own group of devices: they see each other by name, and nobody else gets in. Invite a device with a QR code or a link.</translation>
    </message>
    <message>
        <source>Create a network</source>
        <translation>Create a network</translation>
    </message>
    <message>
        <source>Name, e.g. family</source>
        <translation>Name, e.g. family</translation>
    </message>
    <message>
        <source>Only my devices — the internet as usual</source>
        <translation>Only my devices — the internet as usual</translation>
    </message>
    <message>
        <source>My devices and the internet through the VPN</source>
        <translation>My devices and the internet through the VPN</translation>
    </message>
    <message>
        <source>Create</source>
        <translation>Create</translation>
    </message>
    <message>
        <source>You have no networks yet.</source>
        <translation>You have no networks yet.</translation>
    </message>
    <message>
        <source>Invite device</source>
        <translation>Invite device</translation>
    </message>
    <message>
        <source>Rename</source>
        <translation>Rename</translation>
    </message>
    <message>
        <source>Delete</source>
        <translation>Delete</translation>
    </message>
    <message>
        <source>This device is in it</source>
        <translation>This device is in it</translation>
    </message>
    <message>
        <source>This device is not in it</source>
        <translation>This device is not in it</translation>
    </message>
    <message>
        <source>Remove this device</source>
        <translation>Remove this device</translation>
    </message>
    <message>
        <source>Invite to %@</source>
        <translation>Invite to %@</translation>
    </message>
    <message>
        <source>Whose device, e.g. mum's phone</source>
        <translation>Whose device, e.g. mum's phone</translation>
    </message>
    <message>
        <source>Make invite</source>
        <translation>Make invite</translation>
    </message>
    <message>
        <source>Delete “%@”?</source>
        <translation>Delete “%@”?</translation>
    </message>
    <message>
        <source>Its devices will no longer see each other through it. This cannot be undone.</source>
        <translation>Its devices will no longer see each other through it. This cannot be undone.</translation>
    </message>
    <message>
        <source>Scan this with the other device's camera, or send it the link.</source>
        <translation>Scan this with the other device's camera, or send it the link.</translation>
    </message>
    <message>
        <source>Scan this with the other device's camera, or send it the link. Valid until %@.</source>
        <translation>Scan this with the other device's camera, or send it the link. Valid until %@.</translation>
    </message>
    <message>
        <source>Copy link</source>
        <translation>Copy link</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>Norvane Tunnel — Manage Access</source>
        <translation>Norvane Tunnel — Manage Access</translation>
    </message>
    <message>
        <source>Manage Access</source>
        <translation>Manage Access</translation>
    </message>
    <message>
        <source>Your devices</source>
        <translation>Your devices</translation>
    </message>
    <message>
        <source>This device</source>
        <translation>This device</translation>
    </message>
    <message>
        <source>online now</source>
        <translation>online now</translation>
    </message>
    <message>
        <source>last seen %@</source>
        <translation>last seen %@</translation>
    </message>
    <message>
        <source>Revoked</source>
        <translation>Revoked</translation>
    </message>
    <message>
        <source>Lost a device? Send its ten characters to support and it will be cut off.</source>
        <translation>Lost a device? Send its ten characters to support and it will be cut off.</translation>
    </message>
    <message>
        <source>Guests</source>
        <translation>Guests</translation>
    </message>
    <message>
        <source>No guests</source>
        <translation>No guests</translation>
    </message>
    <message>
        <source>expires %@</source>
        <translation>expires %@</translation>
    </message>
    <message>
        <source>Revoke</source>
        <translation>Revoke</translation>
    </message>
    <message>
        <source>Pending invites</source>
        <translation>Pending invites</translation>
    </message>
    <message>
        <source>No pending invites</source>
        <translation>No pending invites</translation>
    </message>
    <message>
        <source>grants %1$@ — redeem by %2$@</source>
        <translation>grants %1$@ — redeem by %2$@</translation>
    </message>
    <message>
        <source>Norvane Tunnel — Share Access</source>
        <translation>Norvane Tunnel — Share Access</translation>
    </message>
    <message>
        <source>Share Access</source>
        <translation>Share Access</translation>
    </message>
    <message>
        <source>Creates a single-use invite. The other device generates its own key — you never see or send a private key.</source>
        <translation>Creates a single-use invite. The other device generates its own key — you never see or send a private key.</translation>
    </message>
    <message>
        <source>whose device is this?</source>
        <translation>whose device is this?</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>Duration</source>
        <translation>Duration</translation>
    </message>
    <message>
        <source>Network</source>
        <translation>Network</translation>
    </message>
    <message>
        <source>Pay from</source>
        <translation>Pay from</translation>
    </message>
    <message>
        <source>Wallet</source>
        <translation>Wallet</translation>
    </message>
    <message>
        <source>My remaining VPN</source>
        <translation>My remaining VPN</translation>
    </message>
    <message>
        <source>Copy Invite Link</source>
        <translation>Copy Invite Link</translation>
    </message>
    <message>
        <source>Redeem before: %@</source>
        <translation>Redeem before: %@</translation>
    </message>
    <message>
        <source>Manage Access…</source>
        <translation>Manage Access…</translation>
    </message>
    <message>
        <source>Extend from wallet</source>
        <translation>Extend from wallet</translation>
    </message>
    <message>
        <source>Generate Invite</source>
        <translation>Generate Invite</translation>
    </message>
    <message>
        <source>Extend your VPN by %@?</source>
        <translation>Extend your VPN by %@?</translation>
    </message>
    <message>
        <source>Share %@ with “%@”?</source>
        <translation>Share %@ with “%@”?</translation>
    </message>
    <message>
        <source>%@ will be taken from your wallet. Balance: %@.</source>
        <translation>%@ will be taken from your wallet. Balance: %@.</translation>
    </message>
    <message>
        <source>Norvane Tunnel — Pay</source>
        <translation>Norvane Tunnel — Pay</translation>
    </message>
    <message>
        <source>Pay</source>
        <translation>Pay</translation>
    </message>
    <message>
        <source>Your access</source>
        <translation>Your access</translation>
    </message>
    <message>
        <source>Wallet: %@</source>
        <translation>Wallet: %@</translation>
    </message>
    <message>
        <source>Payments are not enabled on this server yet.</source>
        <translation>Payments are not enabled on this server yet.</translation>
    </message>
    <message>
        <source>Sign in with an account to pay</source>
        <translation>Sign in with an account to pay</translation>
    </message>
    <message>
        <source>What to buy</source>
        <translation>What to buy</translation>
    </message>
    <message>
        <source>Buy time</source>
        <translation>Buy time</translation>
    </message>
    <message>
        <source>Add money</source>
        <translation>Add money</translation>
    </message>
    <message>
        <source>Pack</source>
        <translation>Pack</translation>
    </message>
    <message>
        <source>Amount</source>
        <translation>Amount</translation>
    </message>
    <message>
        <source>Pay with</source>
        <translation>Pay with</translation>
    </message>
    <message>
        <source>Start over</source>
        <translation>Start over</translation>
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
    <message>
        <source>Account</source>
        <translation>Account</translation>
    </message>
    <message>
        <source>App</source>
        <translation>App</translation>
    </message>
    <message>
        <source>Approve New Device…</source>
        <translation>Approve New Device…</translation>
    </message>
    <message>
        <source>Bypass profile</source>
        <translation>Bypass profile</translation>
    </message>
    <message>
        <source>Bypass profile: %@</source>
        <translation>Bypass profile: %@</translation>
    </message>
    <message>
        <source>Bypassed now (%d)</source>
        <translation>Bypassed now (%d)</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Connect</translation>
    </message>
    <message>
        <source>Connected — no internet past the server</source>
        <translation>Connected — no internet past the server</translation>
    </message>
    <message>
        <source>Disconnect and Quit</source>
        <translation>Disconnect and Quit</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Disconnect</translation>
    </message>
    <message>
        <source>Edit Profiles…</source>
        <translation>Edit Profiles…</translation>
    </message>
    <message>
        <source>Fleet Console…</source>
        <translation>Fleet Console…</translation>
    </message>
    <message>
        <source>Install %@ and restart</source>
        <translation>Install %@ and restart</translation>
    </message>
    <message>
        <source>Installing %@…</source>
        <translation>Installing %@…</translation>
    </message>
    <message>
        <source>Internet via this network</source>
        <translation>Internet via this network</translation>
    </message>
    <message>
        <source>Join New Network…</source>
        <translation>Join New Network…</translation>
    </message>
    <message>
        <source>Leave Network…</source>
        <translation>Leave Network…</translation>
    </message>
    <message>
        <source>My Networks…</source>
        <translation>My Networks…</translation>
    </message>
    <message>
        <source>My address: %@</source>
        <translation>My address: %@</translation>
    </message>
    <message>
        <source>Network connected</source>
        <translation>Network connected</translation>
    </message>
    <message>
        <source>Networks (%d)</source>
        <translation>Networks (%d)</translation>
    </message>
    <message>
        <source>Networks</source>
        <translation>Networks</translation>
    </message>
    <message>
        <source>Networks: %@</source>
        <translation>Networks: %@</translation>
    </message>
    <message>
        <source>Nothing yet</source>
        <translation>Nothing yet</translation>
    </message>
    <message>
        <source>Pay…</source>
        <translation>Pay…</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>Reconnecting — traffic NOT protected</source>
        <translation>Reconnecting — traffic NOT protected</translation>
    </message>
    <message>
        <source>SOCKS → %@</source>
        <translation>SOCKS → %@</translation>
    </message>
    <message>
        <source>Settings…</source>
        <translation>Settings…</translation>
    </message>
    <message>
        <source>Share Access…</source>
        <translation>Share Access…</translation>
    </message>
    <message>
        <source>Show Logs…</source>
        <translation>Show Logs…</translation>
    </message>
    <message>
        <source>Show Routes…</source>
        <translation>Show Routes…</translation>
    </message>
    <message>
        <source>Sign In…</source>
        <translation>Sign In…</translation>
    </message>
    <message>
        <source>Sign Out</source>
        <translation>Sign Out</translation>
    </message>
    <message>
        <source>Start at Login</source>
        <translation>Start at Login</translation>
    </message>
    <message>
        <source>Support Chat…</source>
        <translation>Support Chat…</translation>
    </message>
    <message>
        <source>The server is full right now — retrying</source>
        <translation>The server is full right now — retrying</translation>
    </message>
    <message>
        <source>Server not answering — retrying</source>
        <translation>Server not answering — retrying</translation>
    </message>
    <message>
        <source>The Norvane server is not answering</source>
        <translation>The Norvane server is not answering</translation>
    </message>
    <message>
        <source>Connections through the proxy fail until the server answers again. Norvane Tunnel keeps trying and shows Connected once it does.</source>
        <translation>Connections through the proxy fail until the server answers again. Norvane Tunnel keeps trying and shows Connected once it does.</translation>
    </message>
    <message>
        <source>This version is no longer supported — download %@…</source>
        <translation>This version is no longer supported — download %@…</translation>
    </message>
    <message>
        <source>This version is no longer supported — install %@ and restart</source>
        <translation>This version is no longer supported — install %@ and restart</translation>
    </message>
    <message>
        <source>Time to update to %@ — download…</source>
        <translation>Time to update to %@ — download…</translation>
    </message>
    <message>
        <source>Time to update to %@ — install and restart</source>
        <translation>Time to update to %@ — install and restart</translation>
    </message>
    <message>
        <source>Update available: %@ — download…</source>
        <translation>Update available: %@ — download…</translation>
    </message>
    <message>
        <source>internet</source>
        <translation>internet</translation>
    </message>
    <message>
        <source>plain VPN</source>
        <translation>plain VPN</translation>
    </message>
    <message>
        <source>Quit NorvaneTunnel</source>
        <translation>Quit NorvaneTunnel</translation>
    </message>
    <message>
        <source>Edit</source>
        <translation>Edit</translation>
    </message>
    <message>
        <source>Undo</source>
        <translation>Undo</translation>
    </message>
    <message>
        <source>Redo</source>
        <translation>Redo</translation>
    </message>
    <message>
        <source>Cut</source>
        <translation>Cut</translation>
    </message>
    <message>
        <source>Copy</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source>Paste</source>
        <translation>Paste</translation>
    </message>
    <message>
        <source>Select All</source>
        <translation>Select All</translation>
    </message>
    <message>
        <source>Approve New Device</source>
        <translation>Approve New Device</translation>
    </message>
    <message>
        <source>Enter the code shown on the new device.</source>
        <translation>Enter the code shown on the new device.</translation>
    </message>
    <message>
        <source>Approve</source>
        <translation>Approve</translation>
    </message>
    <message>
        <source>Code</source>
        <translation>Code</translation>
    </message>
    <message>
        <source>Device approved</source>
        <translation>Device approved</translation>
    </message>
    <message>
        <source>It can now connect with its own key.</source>
        <translation>It can now connect with its own key.</translation>
    </message>
    <message>
        <source>Could not approve the device</source>
        <translation>Could not approve the device</translation>
    </message>
    <message>
        <source>Norvane Tunnel must be updated</source>
        <translation>Norvane Tunnel must be updated</translation>
    </message>
    <message>
        <source>This version is no longer supported. Install %@ from the menu bar.</source>
        <translation>This version is no longer supported. Install %@ from the menu bar.</translation>
    </message>
    <message>
        <source>The update was not installed</source>
        <translation>The update was not installed</translation>
    </message>
    <message>
        <source>Download manually</source>
        <translation>Download manually</translation>
    </message>
    <message>
        <source>This invite link was not opened</source>
        <translation>This invite link was not opened</translation>
    </message>
    <message>
        <source>The link names a coordination server that is not https: %@</source>
        <translation>The link names a coordination server that is not https: %@</translation>
    </message>
    <message>
        <source>Norvane Tunnel is running in the notification area.</source>
        <translation>Norvane Tunnel is running in the notification area.</translation>
    </message>
    <message>
        <source>Norvane Tunnel — Support Chat</source>
        <translation>Norvane Tunnel — Support Chat</translation>
    </message>
    <message>
        <source>Norvane Tunnel — Logs</source>
        <translation>Norvane Tunnel — Logs</translation>
    </message>
    <message>
        <source>Norvane Tunnel — Managed Routes</source>
        <translation>Norvane Tunnel — Managed Routes</translation>
    </message>
    <message>
        <source>Access lists are not available right now. Try again in a minute.</source>
        <translation>Access lists are not available right now. Try again in a minute.</translation>
    </message>
    <message>
        <source>This server does not manage shared access.</source>
        <translation>This server does not manage shared access.</translation>
    </message>
    <message>
        <source>The server cannot take access away right now. Try again in a minute.</source>
        <translation>The server cannot take access away right now. Try again in a minute.</translation>
    </message>
    <message>
        <source>Not enough wallet balance. Open Pay to add money.</source>
        <translation>Not enough wallet balance. Open Pay to add money.</translation>
    </message>
    <message>
        <source>never expires</source>
        <translation>never expires</translation>
    </message>
    <message>
        <source>Payment received. Thank you!</source>
        <translation>Payment received. Thank you!</translation>
    </message>
    <message>
        <source>Sign In to Connect…</source>
        <translation>Sign In to Connect…</translation>
    </message>
    <message>
        <source>Quit and Keep the Tunnel Running</source>
        <translation>Quit and Keep the Tunnel Running</translation>
    </message>
    <message>
        <source>Only a device signed in with its own key can approve another. Turn on “Sign in with device key” in Settings, then sign out and sign in again — or sign in on the new device with your password.</source>
        <translation>Only a device signed in with its own key can approve another. Turn on “Sign in with device key” in Settings, then sign out and sign in again — or sign in on the new device with your password.</translation>
    </message>
    <message>
        <source>Per-site usage is kept in TUN mode only; in SOCKS mode the rates above count all traffic.</source>
        <translation>Per-site usage is kept in TUN mode only; in SOCKS mode the rates above count all traffic.</translation>
    </message>
    <message>
        <source>Per-site usage is kept in TUN mode only, so in SOCKS mode there is nothing to suggest from. Switch to TUN mode in Settings, use it for a while and ask again.</source>
        <translation>Per-site usage is kept in TUN mode only, so in SOCKS mode there is nothing to suggest from. Switch to TUN mode in Settings, use it for a while and ask again.</translation>
    </message>
    <message>
        <source>Wrong administrator password — use the password you log in to %@ with, not your VPN account's</source>
        <translation>Wrong administrator password — use the password you log in to %@ with, not your VPN account's</translation>
    </message>
    <message>
        <source>This desktop has no window for its proxy settings. While connected, its system proxy is already set to SOCKS5 %@; disconnecting turns it off.</source>
        <translation>This desktop has no window for its proxy settings. While connected, its system proxy is already set to SOCKS5 %@; disconnecting turns it off.</translation>
    </message>
</context>
</TS>
