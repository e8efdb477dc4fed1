<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU" sourcelanguage="en">
<context>
    <name>L</name>
    <message>
        <source>Signed in with this device's key</source>
        <translation>Вход выполнен ключом этого устройства</translation>
    </message>
    <message>
        <source>Joined with invite</source>
        <translation>Подключено по приглашению</translation>
    </message>
    <message>
        <source>Signed in as %@</source>
        <translation>Вход выполнен: %@</translation>
    </message>
    <message>
        <source>Signed in</source>
        <translation>Вход выполнен</translation>
    </message>
    <message>
        <source>your devices only</source>
        <translation>только ваши устройства</translation>
    </message>
    <message>
        <source>one network segment</source>
        <translation>один сегмент сети</translation>
    </message>
    <message>
        <source>internet and your devices</source>
        <translation>интернет и ваши устройства</translation>
    </message>
    <message>
        <source>Not now</source>
        <translation>Не сейчас</translation>
    </message>
    <message>
        <source>Error: %@</source>
        <translation>Ошибка: %@</translation>
    </message>
    <message>
        <source>Download failed: %@</source>
        <translation>Не удалось скачать: %@</translation>
    </message>
    <message>
        <source>Profiles file version %d is not supported</source>
        <translation>Версия файла профилей %d не поддерживается</translation>
    </message>
    <message>
        <source>The download is damaged (sha256 %1$@, expected %2$@). Nothing was changed.</source>
        <translation>Загрузка повреждена (sha256 %1$@, ожидалось %2$@). Ничего не изменено.</translation>
    </message>
    <message>
        <source>build %1$@, the manifest promised %2$@</source>
        <translation>манифест обещал %2$@, а получена сборка %1$@</translation>
    </message>
    <message>
        <source>Top up “%@” from the ready-made list (+%d)</source>
        <translation>Дополнить «%@» из готового списка (+%d)</translation>
    </message>
    <message>
        <source>You are in %@ — turn on the profile “%@”?</source>
        <translation>Вы в стране %@ — включить профиль «%@»?</translation>
    </message>
    <message>
        <source>Two-factor authentication required</source>
        <translation>Требуется двухфакторная аутентификация</translation>
    </message>
    <message>
        <source>Server error (HTTP %d)</source>
        <translation>Ошибка сервера (HTTP %d)</translation>
    </message>
    <message>
        <source>Invalid server address</source>
        <translation>Неверный адрес сервера</translation>
    </message>
    <message>
        <source>Invalid email or password</source>
        <translation>Неверный адрес почты или пароль</translation>
    </message>
    <message>
        <source>Account pending admin approval</source>
        <translation>Учётная запись ожидает одобрения администратора</translation>
    </message>
    <message>
        <source>Server did not return an access token</source>
        <translation>Сервер не вернул токен доступа</translation>
    </message>
    <message>
        <source>Could not prepare this device's key — try again</source>
        <translation>Не удалось подготовить ключ этого устройства — попробуйте ещё раз</translation>
    </message>
    <message>
        <source>VPN config request failed (HTTP %d)</source>
        <translation>Не удалось получить настройки VPN (HTTP %d)</translation>
    </message>
    <message>
        <source>Authentication rejected — sign in again</source>
        <translation>Вход отклонён — войдите снова</translation>
    </message>
    <message>
        <source>Server did not return encryption key — check nv-server /config</source>
        <translation>Сервер не вернул ключ шифрования — проверьте /config на nv-server</translation>
    </message>
    <message>
        <source>Google sign-in failed: %@</source>
        <translation>Не удалось войти через Google: %@</translation>
    </message>
    <message>
        <source>Sign-in cancelled</source>
        <translation>Вход отменён</translation>
    </message>
    <message>
        <source>Google sign-in did not return a valid response</source>
        <translation>Вход через Google не вернул корректный ответ</translation>
    </message>
    <message>
        <source>Google did not return an ID token</source>
        <translation>Google не вернул ID-токен</translation>
    </message>
    <message>
        <source>Sign-in finished. You can close this page and return to NorvaneTunnel.</source>
        <translation>Вход завершён. Эту страницу можно закрыть и вернуться в NorvaneTunnel.</translation>
    </message>
    <message>
        <source>Disconnected</source>
        <translation>Отключено</translation>
    </message>
    <message>
        <source>Connecting…</source>
        <translation>Подключение…</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Подключено</translation>
    </message>
    <message>
        <source>Access from this device has been closed. If this is a mistake, contact support</source>
        <translation>Доступ с этого устройства закрыт. Если это ошибка, напишите в поддержку</translation>
    </message>
    <message>
        <source>Your paid period has ended. Pay to connect again</source>
        <translation>Оплаченный период закончился. Оплатите, чтобы снова подключиться</translation>
    </message>
    <message>
        <source>The access shared with you has been revoked. Ask for a new invitation</source>
        <translation>Доступ, которым с вами поделились, отозван. Попросите новое приглашение</translation>
    </message>
    <message>
        <source>Wrong macOS administrator password — this is your Mac login, not your VPN account</source>
        <translation>Неверный пароль администратора macOS — это пароль входа в Mac, а не от VPN-аккаунта</translation>
    </message>
    <message>
        <source>Administrator authorization was cancelled</source>
        <translation>Авторизация администратора отменена</translation>
    </message>
    <message>
        <source>Admin authorization failed or was cancelled</source>
        <translation>Авторизация администратора не удалась или отменена</translation>
    </message>
    <message>
        <source>Password accepted, but the privileged start-up could not run: %@ is missing. This is a bug in the app — the log has the exact line.</source>
        <translation>Пароль принят, но привилегированный запуск не выполнен: нет %@. Это ошибка приложения — точная строка есть в журнале.</translation>
    </message>
    <message>
        <source>Password accepted, but the privileged start-up failed. The log has the exact line.</source>
        <translation>Пароль принят, но привилегированный запуск не удался. Точная строка есть в журнале.</translation>
    </message>
    <message>
        <source>nv-client cannot be started with administrator rights: %@</source>
        <translation>nv-client нельзя запустить с правами администратора: %@</translation>
    </message>
</context>
</TS>
