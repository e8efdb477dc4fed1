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
</context>
</TS>
