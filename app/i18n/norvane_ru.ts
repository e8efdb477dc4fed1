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
        <source>Reconnecting in %@s…</source>
        <translation>Переподключение через %@ с…</translation>
    </message>
    <message>
        <source>Server address is empty</source>
        <translation>Адрес сервера не указан</translation>
    </message>
    <message>
        <source>Encryption key is empty — use Sign In or paste key in Settings</source>
        <translation>Ключ шифрования не задан — войдите в аккаунт или вставьте ключ в настройках</translation>
    </message>
    <message>
        <source>nv-client not found.
Place it at /usr/local/bin/nv-client</source>
        <translation>nv-client не найден.
Поместите его в /usr/local/bin/nv-client</translation>
    </message>
    <message>
        <source>%@ ms</source>
        <translation>%@ мс</translation>
    </message>
    <message>
        <source>%@ reconnects</source>
        <translation>переподключений: %@</translation>
    </message>
    <message>
        <source>1 reconnect</source>
        <translation>переподключений: 1</translation>
    </message>
    <message>
        <source>%@h %@m</source>
        <translation>%@ ч %@ мин</translation>
    </message>
    <message>
        <source>%@m</source>
        <translation>%@ мин</translation>
    </message>
    <message>
        <source>%@s</source>
        <translation>%@ с</translation>
    </message>
    <message>
        <source>Ask us anything about setting up or using the app.</source>
        <translation>Спросите нас о настройке или работе приложения.</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>Очистить</translation>
    </message>
    <message>
        <source>Copy All</source>
        <translation>Скопировать всё</translation>
    </message>
    <message>
        <source>No log lines yet</source>
        <translation>В журнале пока нет записей</translation>
    </message>
    <message>
        <source>Copy</source>
        <translation>Копировать</translation>
    </message>
    <message>
        <source>Couldn't reach support chat (HTTP %d).</source>
        <translation>Не удалось связаться с чатом поддержки (HTTP %d).</translation>
    </message>
    <message>
        <source>Default Route</source>
        <translation>Маршрут по умолчанию</translation>
    </message>
    <message>
        <source>Destination</source>
        <translation>Назначение</translation>
    </message>
    <message>
        <source>History</source>
        <translation>История</translation>
    </message>
    <message>
        <source>Internet</source>
        <translation>Интернет</translation>
    </message>
    <message>
        <source>Managed Routes</source>
        <translation>Управляемые маршруты</translation>
    </message>
    <message>
        <source>Metric</source>
        <translation>Метрика</translation>
    </message>
    <message>
        <source>NAT → exit</source>
        <translation>NAT → выход</translation>
    </message>
    <message>
        <source>No managed routes</source>
        <translation>Нет управляемых маршрутов</translation>
    </message>
    <message>
        <source>Norvane Tunnel — Bandwidth</source>
        <translation>Norvane Tunnel — трафик</translation>
    </message>
    <message>
        <source>Nothing yet — traffic through the VPN will show up here. Kept on this device only.</source>
        <translation>Пока пусто — здесь появится трафик через VPN. Хранится только на этом устройстве.</translation>
    </message>
    <message>
        <source>Ping %@</source>
        <translation>Пинг %@</translation>
    </message>
    <message>
        <source>Please sign in again to use support chat.</source>
        <translation>Войдите снова, чтобы пользоваться чатом поддержки.</translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation>Обновить</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>Отправить</translation>
    </message>
    <message>
        <source>Server</source>
        <translation>Сервер</translation>
    </message>
    <message>
        <source>Support Chat</source>
        <translation>Чат поддержки</translation>
    </message>
    <message>
        <source>Support chat is temporarily unavailable — try again shortly.</source>
        <translation>Чат поддержки временно недоступен — попробуйте чуть позже.</translation>
    </message>
    <message>
        <source>This session</source>
        <translation>Этот сеанс</translation>
    </message>
    <message>
        <source>%.0f B/s</source>
        <translation>%.0f Б/с</translation>
    </message>
    <message>
        <source>%.1f KB/s</source>
        <translation>%.1f КБ/с</translation>
    </message>
    <message>
        <source>%.1f MB/s</source>
        <translation>%.1f МБ/с</translation>
    </message>
    <message>
        <source>%.1f GB/s</source>
        <translation>%.1f ГБ/с</translation>
    </message>
    <message>
        <source>%.0f B</source>
        <translation>%.0f Б</translation>
    </message>
    <message>
        <source>%.1f KB</source>
        <translation>%.1f КБ</translation>
    </message>
    <message>
        <source>%.1f MB</source>
        <translation>%.1f МБ</translation>
    </message>
    <message>
        <source>%.1f GB</source>
        <translation>%.1f ГБ</translation>
    </message>
    <message>
        <source>Too many messages — please wait a bit before sending another.</source>
        <translation>Слишком много сообщений — подождите немного перед следующим.</translation>
    </message>
    <message>
        <source>Type a message…</source>
        <translation>Введите сообщение…</translation>
    </message>
    <message>
        <source>Up %@</source>
        <translation>В сети %@</translation>
    </message>
    <message>
        <source>VPN</source>
        <translation>VPN</translation>
    </message>
    <message>
        <source>Via</source>
        <translation>Через</translation>
    </message>
    <message>
        <source>You</source>
        <translation>Вы</translation>
    </message>
    <message>
        <source>gw %@</source>
        <translation>шлюз %@</translation>
    </message>
    <message>
        <source>session.health.help</source>
        <translation>Сколько времени туннель работает без перерыва, задержка до сервера по последнему замеру и сколько раз клиент переподключался за этот сеанс.</translation>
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
        <source>You are in %@ — turn on the ready-made profile “%@”?</source>
        <translation>Вы в стране %@ — включить готовый профиль «%@»?</translation>
    </message>
    <message>
        <source>You are in %@ — turn off the profile “%@”?</source>
        <translation>Вы в стране %@ — выключить профиль «%@»?</translation>
    </message>
    <message>
        <source>Add ready-made: %@</source>
        <translation>Добавить готовый: %@</translation>
    </message>
    <message>
        <source>Could not unpack the update: %@</source>
        <translation>Не удалось распаковать обновление: %@</translation>
    </message>
    <message>
        <source>The download is not this app's update: %@</source>
        <translation>Загруженный файл — не обновление этого приложения: %@</translation>
    </message>
    <message>
        <source>The update's code signature is broken: %@</source>
        <translation>Подпись кода обновления нарушена: %@</translation>
    </message>
    <message>
        <source>Could not replace the app: %@</source>
        <translation>Не удалось заменить приложение: %@</translation>
    </message>
    <message>
        <source>no app bundle in the archive</source>
        <translation>в архиве нет пакета приложения</translation>
    </message>
    <message>
        <source>bundle id %1$@, expected %2$@</source>
        <translation>идентификатор пакета %1$@, ожидался %2$@</translation>
    </message>
    <message>
        <source>the app's executable is missing</source>
        <translation>нет исполняемого файла приложения</translation>
    </message>
    <message>
        <source>Norvane Tunnel — Sign In</source>
        <translation>Norvane Tunnel — Войти</translation>
    </message>
    <message>
        <source>Sign In</source>
        <translation>Войти</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Пароль</translation>
    </message>
    <message>
        <source>6-digit code</source>
        <translation>6-значный код</translation>
    </message>
    <message>
        <source>Email</source>
        <translation>Эл. почта</translation>
    </message>
    <message>
        <source>TOTP Code</source>
        <translation>Код TOTP</translation>
    </message>
    <message>
        <source>Verify</source>
        <translation>Подтвердить</translation>
    </message>
    <message>
        <source>Sign in with Google</source>
        <translation>Войти через Google</translation>
    </message>
    <message>
        <source>Add this device without a password</source>
        <translation>Добавить это устройство без пароля</translation>
    </message>
    <message>
        <source>I have an invite instead</source>
        <translation>У меня есть приглашение</translation>
    </message>
    <message>
        <source>Create Account</source>
        <translation>Создать аккаунт</translation>
    </message>
    <message>
        <source>Add this device</source>
        <translation>Добавить это устройство</translation>
    </message>
    <message>
        <source>On a device signed in with its own key, open Account → Approve New Device… and enter this code:</source>
        <translation>На устройстве, вошедшем своим ключом, откройте «Аккаунт → Одобрить новое устройство…» и введите этот код:</translation>
    </message>
    <message>
        <source>Waiting for approval…</source>
        <translation>Ожидание подтверждения…</translation>
    </message>
    <message>
        <source>Approved</source>
        <translation>Подтверждено</translation>
    </message>
    <message>
        <source>The code expired. Start again to get a new one.</source>
        <translation>Срок действия кода истёк. Начните заново, чтобы получить новый.</translation>
    </message>
    <message>
        <source>Norvane Tunnel — Create Account</source>
        <translation>Norvane Tunnel — Создать аккаунт</translation>
    </message>
    <message>
        <source>First Name</source>
        <translation>Имя</translation>
    </message>
    <message>
        <source>Last Name</source>
        <translation>Фамилия</translation>
    </message>
    <message>
        <source>Optional</source>
        <translation>Необязательно</translation>
    </message>
    <message>
        <source>Confirm</source>
        <translation>Повтор</translation>
    </message>
    <message>
        <source>Confirm password</source>
        <translation>Повторите пароль</translation>
    </message>
    <message>
        <source>Passwords don't match</source>
        <translation>Пароли не совпадают</translation>
    </message>
    <message>
        <source>Your account was created. Access is pending administrator approval.</source>
        <translation>Аккаунт создан. Доступ откроется после одобрения администратором.</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>ОК</translation>
    </message>
    <message>
        <source>Norvane Tunnel — I Have an Invite</source>
        <translation>Norvane Tunnel — У меня есть приглашение</translation>
    </message>
    <message>
        <source>I Have an Invite</source>
        <translation>У меня есть приглашение</translation>
    </message>
    <message>
        <source>This device generates its own key — the private half never leaves it.</source>
        <translation>Это устройство создаёт собственный ключ — его закрытая часть никогда его не покидает.</translation>
    </message>
    <message>
        <source>invite code</source>
        <translation>код приглашения</translation>
    </message>
    <message>
        <source>Invite</source>
        <translation>Приглашение</translation>
    </message>
    <message>
        <source>Join</source>
        <translation>Присоединиться</translation>
    </message>
    <message>
        <source>Done</source>
        <translation>Готово</translation>
    </message>
    <message>
        <source>Joined as "%@"</source>
        <translation>Подключено как «%@»</translation>
    </message>
    <message>
        <source>Access expires %@</source>
        <translation>Доступ действует до %@</translation>
    </message>
    <message>
        <source>Join failed (HTTP %d)</source>
        <translation>Не удалось присоединиться (HTTP %d)</translation>
    </message>
    <message>
        <source>Invite is invalid, expired, or already used</source>
        <translation>Приглашение недействительно, просрочено или уже использовано</translation>
    </message>
    <message>
        <source>Server did not return an encryption key</source>
        <translation>Сервер не вернул ключ шифрования</translation>
    </message>
    <message>
        <source>The server's answer to the invite is not usable (%@); nothing was changed</source>
        <translation>Ответ сервера на приглашение не подходит (%@); ничего не изменено</translation>
    </message>
</context>
<context>
    <name>L</name>
    <!-- what failed at the service, an expired session, a checkout without a browser, invites that no longer work -->
    <message>
        <source>The Norvane service does not answer (connection refused).</source>
        <translation>Сервис Norvane не отвечает (соединение отклонено).</translation>
    </message>
    <message>
        <source>The Norvane service does not answer (no reply in time).</source>
        <translation>Сервис Norvane не отвечает (нет ответа за отведённое время).</translation>
    </message>
    <message>
        <source>The Norvane service&apos;s address was not found (name lookup failed).</source>
        <translation>Адрес сервиса Norvane не найден (не удалось найти имя).</translation>
    </message>
    <message>
        <source>The connection to the Norvane service broke off.</source>
        <translation>Соединение с сервисом Norvane прервалось.</translation>
    </message>
    <message>
        <source>This computer is not connected to the internet.</source>
        <translation>Этот компьютер не подключён к интернету.</translation>
    </message>
    <message>
        <source>A secure connection to the Norvane service could not be made.</source>
        <translation>Не удалось установить защищённое соединение с сервисом Norvane.</translation>
    </message>
    <message>
        <source>The Norvane service&apos;s certificate was not accepted.</source>
        <translation>Сертификат сервиса Norvane не принят.</translation>
    </message>
    <message>
        <source>The request to the Norvane service was stopped.</source>
        <translation>Запрос к сервису Norvane остановлен.</translation>
    </message>
    <message>
        <source>The Norvane service gave an answer that could not be read.</source>
        <translation>Сервис Norvane прислал ответ, который не удалось прочитать.</translation>
    </message>
    <message>
        <source>The request to the Norvane service failed.</source>
        <translation>Запрос к сервису Norvane не удался.</translation>
    </message>
    <message>
        <source>Check the connection; Refresh tries again.</source>
        <translation>Проверьте подключение; «Обновить» пробует снова.</translation>
    </message>
    <message>
        <source>Check the connection and try again.</source>
        <translation>Проверьте подключение и попробуйте снова.</translation>
    </message>
    <message>
        <source>Session expired — sign in again</source>
        <translation>Сеанс истёк — войдите снова</translation>
    </message>
    <message>
        <source>The invite for “%@” was cancelled. Its link and QR code no longer work.</source>
        <translation>Приглашение для «%@» отменено. Его ссылка и QR-код больше не действуют.</translation>
    </message>
    <message>
        <source>The invite for “%@” can no longer be used: it was redeemed or cancelled.</source>
        <translation>Приглашение для «%@» больше не действует: им уже воспользовались или его отменили.</translation>
    </message>
    <message>
        <source>The invite for “%@” has expired. Its link and QR code no longer work.</source>
        <translation>Срок приглашения для «%@» истёк. Его ссылка и QR-код больше не действуют.</translation>
    </message>
    <message>
        <source>The browser did not open. Pay at this link:</source>
        <translation>Браузер не открылся. Оплатите по этой ссылке:</translation>
    </message>
    <message>
        <source>Open again</source>
        <translation>Открыть снова</translation>
    </message>
    <!-- network, access and payment windows -->
    <message>
        <source>Sign in with an account to share access</source>
        <translation>Войдите в аккаунт, чтобы делиться доступом</translation>
    </message>
    <message>
        <source>Not enough wallet balance. Open Pay, or share from remaining VPN time.</source>
        <translation>Недостаточно средств в кошельке. Пополните его через «Аккаунт → Оплатить…» или поделитесь оставшимся временем VPN.</translation>
    </message>
    <message>
        <source>Not enough remaining VPN time for this pack.</source>
        <translation>Оставшегося времени VPN не хватает для этого пакета.</translation>
    </message>
    <message>
        <source>Your VPN has no time limit to transfer. Pay from the wallet instead.</source>
        <translation>У вашего VPN нет срока, который можно передать. Оплатите из кошелька.</translation>
    </message>
    <message>
        <source>Billing is not configured on this server yet</source>
        <translation>Оплата на этом сервере ещё не настроена</translation>
    </message>
    <message>
        <source>Server wasn't started with -authorized-keys — device-key auth is disabled</source>
        <translation>Сервер запущен без -authorized-keys — вход по ключу устройства отключён</translation>
    </message>
    <message>
        <source>Already gone</source>
        <translation>Уже удалено</translation>
    </message>
    <message>
        <source>1 day</source>
        <translation>1 день</translation>
    </message>
    <message>
        <source>7 days</source>
        <translation>7 дней</translation>
    </message>
    <message>
        <source>30 days</source>
        <translation>30 дней</translation>
    </message>
    <message>
        <source>devices only</source>
        <translation>только устройства</translation>
    </message>
    <message>
        <source>devices + internet</source>
        <translation>устройства + интернет</translation>
    </message>
    <message>
        <source>devices: %d, online %d</source>
        <translation>устройств: %d, в сети %d</translation>
    </message>
    <message>
        <source>Sign in again: the server did not accept this device's sign-in.</source>
        <translation>Войдите снова: сервер не принял вход этого устройства.</translation>
    </message>
    <message>
        <source>Networks are not available right now. Try again in a minute.</source>
        <translation>Сети сейчас недоступны. Попробуйте через минуту.</translation>
    </message>
    <message>
        <source>That network is no longer there.</source>
        <translation>Этой сети больше нет.</translation>
    </message>
    <message>
        <source>The request failed</source>
        <translation>Запрос не удался</translation>
    </message>
    <message>
        <source>This invite will take %@ from your remaining VPN. Unused QR is restored.</source>
        <translation>Приглашение возьмёт %@ из оставшегося времени VPN. Время за неиспользованный QR вернётся.</translation>
    </message>
    <message>
        <source>This invite will hold %@. Balance: %@. Unused QR is refunded.</source>
        <translation>Приглашение зарезервирует %@. Баланс: %@. Деньги за неиспользованный QR вернутся.</translation>
    </message>
    <message>
        <source>Looking up the price…</source>
        <translation>Узнаём цену…</translation>
    </message>
    <message>
        <source>Sharing is free on this server.</source>
        <translation>На этом сервере делиться можно бесплатно.</translation>
    </message>
    <message>
        <source>Pay %@</source>
        <translation>Оплатить %@</translation>
    </message>
    <message>
        <source>Apple Pay</source>
        <translation>Apple Pay</translation>
    </message>
    <message>
        <source>Card number</source>
        <translation>Номер карты</translation>
    </message>
    <message>
        <source>Payment was not completed</source>
        <translation>Оплата не завершена</translation>
    </message>
    <message>
        <source>Payment is still processing — reopen Pay in a minute to check.</source>
        <translation>Платёж ещё обрабатывается — откройте «Оплату» через минуту, чтобы проверить.</translation>
    </message>
    <message>
        <source>Norvane Tunnel — Settings</source>
        <translation>Norvane Tunnel — Настройки</translation>
    </message>
    <message>
        <source>Language</source>
        <translation>Язык</translation>
    </message>
    <message>
        <source>Bypass VPN</source>
        <translation>В обход VPN</translation>
    </message>
    <message>
        <source>Connection</source>
        <translation>Подключение</translation>
    </message>
    <message>
        <source>Routing</source>
        <translation>Маршрутизация</translation>
    </message>
    <message>
        <source>Proxy</source>
        <translation>Прокси</translation>
    </message>
    <message>
        <source>System</source>
        <translation>Системный</translation>
    </message>
    <message>
        <source>English</source>
        <translation>English</translation>
    </message>
    <message>
        <source>SOCKS listen</source>
        <translation>Адрес SOCKS</translation>
    </message>
    <message>
        <source>Network</source>
        <translation>Сеть</translation>
    </message>
    <message>
        <source>No network (default)</source>
        <translation>Без сети (по умолчанию)</translation>
    </message>
    <message>
        <source>Disconnect to change these.</source>
        <translation>Отключитесь, чтобы изменить это.</translation>
    </message>
    <message>
        <source>Advanced (auto-configured)</source>
        <translation>Дополнительно (настраивается автоматически)</translation>
    </message>
    <message>
        <source>Set automatically by the server after Sign In. Only edit these by hand for a manual/no-login setup (e.g. a static key with no auth-service).</source>
        <translation>Заполняется сервером после входа. Меняйте вручную только при настройке без входа (например, постоянный ключ без сервиса авторизации).</translation>
    </message>
    <message>
        <source>Encryption key</source>
        <translation>Ключ шифрования</translation>
    </message>
    <message>
        <source>Token</source>
        <translation>Токен</translation>
    </message>
    <message>
        <source>Auth Proxy Port</source>
        <translation>Порт прокси авторизации</translation>
    </message>
    <message>
        <source>Transport</source>
        <translation>Транспорт</translation>
    </message>
    <message>
        <source>Obfs</source>
        <translation>Маскировка</translation>
    </message>
    <message>
        <source>TLS</source>
        <translation>TLS</translation>
    </message>
    <message>
        <source>None</source>
        <translation>Нет</translation>
    </message>
    <message>
        <source>Skip TLS verification (dev only)</source>
        <translation>Не проверять TLS (только для разработки)</translation>
    </message>
    <message>
        <source>Public key</source>
        <translation>Открытый ключ</translation>
    </message>
    <message>
        <source>Short ID</source>
        <translation>Короткий ID</translation>
    </message>
    <message>
        <source>Server name</source>
        <translation>Имя сервера</translation>
    </message>
    <message>
        <source>Fingerprint</source>
        <translation>Отпечаток</translation>
    </message>
    <message>
        <source>Rotate connections</source>
        <translation>Менять соединения</translation>
    </message>
    <message>
        <source>Coord URL</source>
        <translation>Сервер координации</translation>
    </message>
    <message>
        <source>Apply Coord Routes</source>
        <translation>Применять маршруты сервера координации</translation>
    </message>
    <message>
        <source>Coord URL is not set in Settings.</source>
        <translation>Сервер координации не указан в настройках.</translation>
    </message>
    <message>
        <source>Invalid coord URL.</source>
        <translation>Неверный адрес сервера координации.</translation>
    </message>
    <message>
        <source>Empty response</source>
        <translation>Пустой ответ</translation>
    </message>
    <message>
        <source>Unexpected response format.</source>
        <translation>Неожиданный формат ответа.</translation>
    </message>
    <message>
        <source>Sign in with device key</source>
        <translation>Входить ключом устройства</translation>
    </message>
    <message>
        <source>Kill Switch</source>
        <translation>Блокировка без VPN</translation>
    </message>
    <message>
        <source>Block Trackers</source>
        <translation>Блокировать трекеры</translation>
    </message>
    <message>
        <source>64 hex chars</source>
        <translation>64 шестнадцатеричных символа</translation>
    </message>
    <message>
        <source>optional</source>
        <translation>необязательно</translation>
    </message>
    <message>
        <source>server&apos;s X25519 public key</source>
        <translation>открытый ключ X25519 сервера</translation>
    </message>
    <message>
        <source>hex, up to 8 bytes</source>
        <translation>шестнадцатеричный, до 8 байт</translation>
    </message>
    <message>
        <source>SNI, e.g. </source>
        <translation>SNI, например </translation>
    </message>
    <message>
        <source>not needed — signed in with device key</source>
        <translation>не нужен — вход ключом устройства</translation>
    </message>
    <message>
        <source>accessToken from auth-service</source>
        <translation>токен доступа от сервиса авторизации</translation>
    </message>
    <message>
        <source>Replaces the connection to the server every 10–30 minutes while in use, so it never looks like one endless session. The tunnel stays up.</source>
        <translation>Каждые 10–30 минут заменяет соединение с сервером, чтобы оно не выглядело одной бесконечной сессией. Туннель не прерывается.</translation>
    </message>
    <message>
        <source>Routes pushed by the coord server will be applied (requires root).</source>
        <translation>Маршруты от сервера координации будут применены (нужны права root).</translation>
    </message>
    <message>
        <source>Signs in with this device&apos;s own key — no password or token.</source>
        <translation>Вход собственным ключом устройства — без пароля и токена.</translation>
    </message>
    <message>
        <source>Blocks all non-VPN traffic if the tunnel drops (TUN mode, requires root).</source>
        <translation>Блокирует весь трафик мимо VPN, если туннель упал (режим TUN, нужны права root).</translation>
    </message>
    <message>
        <source>Blocks known tracker/analytics domains at the DNS level. Only takes effect if the server has this feature enabled.</source>
        <translation>Блокирует известные домены трекеров и аналитики на уровне DNS. Работает, только если это включено на сервере.</translation>
    </message>
    <message>
        <source>System proxy address:</source>
        <translation>Адрес системного прокси:</translation>
    </message>
    <message>
        <source>This system has no proxy setting to switch: set the SOCKS5 proxy above by hand in each application.</source>
        <translation>В этой системе нет настройки прокси, которую можно включить: задайте SOCKS5-прокси, указанный выше, вручную в каждом приложении.</translation>
    </message>
    <message>
        <source>The system proxy setting could not be saved (%@): set the SOCKS5 proxy above by hand in each application.</source>
        <translation>Системную настройку прокси не удалось сохранить (%@): укажите SOCKS5-прокси выше вручную в каждом приложении.</translation>
    </message>
    <message>
        <source>Open System Settings → Network → Proxies</source>
        <translation>Открыть Настройки → Сеть → Прокси</translation>
    </message>
    <message>
        <source>The key must be 64 hex characters (0–9, a–f); this one has %d.</source>
        <translation>Ключ — 64 шестнадцатеричных символа (0–9, a–f); здесь %d.</translation>
    </message>
    <message>
        <source>Not a port: use a number from 1 to 65535, or leave it empty for 8445.</source>
        <translation>Это не порт: укажите число от 1 до 65535 или оставьте пустым для 8445.</translation>
    </message>
    <message>
        <source>The short ID is hex, an even number of characters, at most 16.</source>
        <translation>Короткий ID — шестнадцатеричные цифры, чётным числом, не больше 16.</translation>
    </message>
    <message>
        <source>Profile</source>
        <translation>Профиль</translation>
    </message>
    <message>
        <source>No profile</source>
        <translation>Без профиля</translation>
    </message>
    <message>
        <source>Save as profile…</source>
        <translation>Сохранить как профиль…</translation>
    </message>
    <message>
        <source>Delete profile</source>
        <translation>Удалить профиль</translation>
    </message>
    <message>
        <source>Export profiles…</source>
        <translation>Экспорт профилей…</translation>
    </message>
    <message>
        <source>Import profiles…</source>
        <translation>Импорт профилей…</translation>
    </message>
    <message>
        <source>Show list ▾</source>
        <translation>Показать список ▾</translation>
    </message>
    <message>
        <source>Collapse ▴</source>
        <translation>Свернуть ▴</translation>
    </message>
    <message>
        <source>Bypass VPN for</source>
        <translation>Мимо VPN для</translation>
    </message>
    <message>
        <source>e.g. </source>
        <translation>например, </translation>
    </message>
    <message>
        <source>Add</source>
        <translation>Добавить</translation>
    </message>
    <message>
        <source>Mine</source>
        <translation>Мои</translation>
    </message>
    <message>
        <source>Everyone</source>
        <translation>Для всех</translation>
    </message>
    <message>
        <source>Suggest</source>
        <translation>Предложить</translation>
    </message>
    <message>
        <source>Everyone: the ready-made list “%@”</source>
        <translation>Для всех: готовый список «%@»</translation>
    </message>
    <message>
        <source>Suggest for the ready-made list “%@”</source>
        <translation>Предложить в готовый список «%@»</translation>
    </message>
    <message>
        <source>Mine: your own list. Ticked domains go direct, outside the VPN.</source>
        <translation>Мои: ваш собственный список. Отмеченные домены идут напрямую, мимо VPN.</translation>
    </message>
    <message>
        <source>Everyone: the ready-made list that everyone in %@ gets. You may edit it.</source>
        <translation>Для всех: готовый список, который получают все в стране %@. Вы можете его менять.</translation>
    </message>
    <message>
        <source>Suggest: propose the domain for the ready-made list that everyone in %@ gets. The administrator decides.</source>
        <translation>Предложить: предложить домен в готовый список, который получают все в стране %@. Решает администратор.</translation>
    </message>
    <message>
        <source>Traffic to these domains goes direct, outside the VPN — for services that misbehave from a foreign exit IP (e.g. Ozon).</source>
        <translation>Трафик к этим доменам идёт напрямую, мимо VPN — для сервисов, которые плохо работают с иностранного адреса (например, Ozon).</translation>
    </message>
    <message>
        <source>Undo</source>
        <translation>Отменить</translation>
    </message>
    <message>
        <source>Profile “%@” deleted.</source>
        <translation>Профиль «%@» удалён.</translation>
    </message>
    <message>
        <source>Save profile</source>
        <translation>Сохранить профиль</translation>
    </message>
    <message>
        <source>e.g. Russia</source>
        <translation>например, Россия</translation>
    </message>
    <message>
        <source>The list below is saved under this name. Pick the profile on your next trip and the list comes back.</source>
        <translation>Список ниже сохранится под этим именем. Выберите профиль в следующей поездке — и список вернётся.</translation>
    </message>
    <message>
        <source>Save</source>
        <translation>Сохранить</translation>
    </message>
    <message>
        <source>Profiles exported: %d</source>
        <translation>Экспортировано профилей: %d</translation>
    </message>
    <message>
        <source>Profiles imported: %d</source>
        <translation>Импортировано профилей: %d</translation>
    </message>
    <message>
        <source>Export failed: %@</source>
        <translation>Не удалось экспортировать: %@</translation>
    </message>
    <message>
        <source>Import failed: %@</source>
        <translation>Не удалось импортировать: %@</translation>
    </message>
    <message>
        <source>The file could not be written.</source>
        <translation>Не удалось записать файл.</translation>
    </message>
    <message>
        <source>That did not go through. Check the connection and try again.</source>
        <translation>Не получилось. Проверьте соединение и попробуйте снова.</translation>
    </message>
    <message>
        <source>Suggested — the administrator decides.</source>
        <translation>Предложено — решит администратор.</translation>
    </message>
    <message>
        <source>Suggest what to bypass…</source>
        <translation>Что пустить мимо VPN…</translation>
    </message>
    <message>
        <source>To suggest, the app sends our server the names of the sites that went through the VPN this week — in effect your browsing history, though without addresses, amounts or times — and the country you are in. A model on our own server reads them; nothing goes to anyone else.</source>
        <translation>Чтобы подсказать, приложение отправляет на наш сервер названия сайтов, которые на этой неделе шли через VPN, — по сути, историю ваших посещений, но без адресов, объёмов и времени, — и страну, в которой вы находитесь. Их читает модель на нашем собственном сервере; никому другому ничего не передаётся.</translation>
    </message>
    <message>
        <source>Check a site that will not open…</source>
        <translation>Проверить сайт, который не открывается…</translation>
    </message>
    <message>
        <source>Check</source>
        <translation>Проверить</translation>
    </message>
    <message>
        <source>Do not check</source>
        <translation>Не проверять</translation>
    </message>
    <message>
        <source>Go direct</source>
        <translation>Напрямую</translation>
    </message>
    <message>
        <source>Direct in %@</source>
        <translation>Напрямую: %@</translation>
    </message>
    <message>
        <source>Let it go direct</source>
        <translation>Пустить напрямую</translation>
    </message>
    <message>
        <source>checked: does not open through the VPN</source>
        <translation>проверено: не открывается через VPN</translation>
    </message>
    <message>
        <source>%d more sites are still being looked at — ask again in a few minutes.</source>
        <translation>Ещё %d сайтов проверяются — спросите снова через несколько минут.</translation>
    </message>
    <message>
        <source>To check, the app opens the site&apos;s front page twice — through the VPN and directly — and compares. Directly, the site sees your own address, as when you open it without the VPN. Only the sites you name, or ones that kept failing through the VPN, are checked.</source>
        <translation>Для проверки приложение дважды открывает главную страницу сайта — через VPN и напрямую — и сравнивает. Напрямую сайт видит ваш собственный адрес, как без VPN. Проверяются только названные вами сайты или те, что постоянно не открывались через VPN.</translation>
    </message>
    <message>
        <source>%@ does not open through the VPN (%@), but opens directly. Let it go past the VPN?</source>
        <translation>%@ не открывается через VPN (%@), но открывается напрямую. Пустить его мимо VPN?</translation>
    </message>
    <message>
        <source>%@ lets in only a real browser: through the VPN and directly alike it first checks that you are not a robot, so the check cannot tell whether the VPN is in the way. If in your browser it does not open through the VPN but opens without it, let it go direct.</source>
        <translation>%@ пускает только настоящий браузер: и через VPN, и напрямую он сначала проверяет, что вы не робот, поэтому проверка не может понять, мешает ли VPN. Если в браузере сайт не открывается через VPN, но открывается без него, пустите его напрямую.</translation>
    </message>
    <message>
        <source>%@ opens only through the VPN: directly it is unreachable from here. Keep it in the VPN.</source>
        <translation>%@ открывается только через VPN: напрямую он отсюда недоступен. Оставьте его в VPN.</translation>
    </message>
    <message>
        <source>%@ answers the same through the VPN and directly, so the VPN is not what stops it. If a page or a login still fails, the site itself may be refusing your connection.</source>
        <translation>%@ отвечает одинаково через VPN и напрямую, так что дело не в VPN. Если страница или вход всё равно не работают, возможно, сам сайт отклоняет ваше подключение.</translation>
    </message>
    <message>
        <source>%@ did not open either way. The site may be down, or it refuses your own address too — the VPN cannot help with that.</source>
        <translation>%@ не открылся ни через VPN, ни напрямую. Возможно, сайт не работает или отклоняет и ваш собственный адрес — тут VPN не поможет.</translation>
    </message>
    <message>
        <source>The check did not work. Try again in a moment.</source>
        <translation>Проверка не удалась. Попробуйте чуть позже.</translation>
    </message>
    <message>
        <source>Connect the VPN first: the check compares the site through it and directly.</source>
        <translation>Сначала подключите VPN: проверка сравнивает сайт через него и напрямую.</translation>
    </message>
    <message>
        <source>The advisor is not available right now. Try again later.</source>
        <translation>Советник сейчас недоступен. Попробуйте позже.</translation>
    </message>
    <message>
        <source>Asking…</source>
        <translation>Спрашиваем…</translation>
    </message>
    <message>
        <source>The model is looking at %d sites — what it finds will show here in a few minutes.</source>
        <translation>Сайтов на проверке у модели: %d. Найденное появится здесь через несколько минут.</translation>
    </message>
    <message>
        <source>Nothing to add: what went through the VPN can stay in it.</source>
        <translation>Добавить нечего: то, что шло через VPN, может там и остаться.</translation>
    </message>
    <message>
        <source>No sites have gone through the VPN yet. Use it for a while and ask again.</source>
        <translation>Через VPN ещё не ходили сайты. Попользуйтесь им и спросите снова.</translation>
    </message>
    <message>
        <source>Which site does not open? For example: </source>
        <translation>Какой сайт не открывается? Например: </translation>
    </message>
    <message>
        <source>%@ already goes direct, past the VPN.</source>
        <translation>%@ уже идёт напрямую, мимо VPN.</translation>
    </message>
</context>
<context>
    <name>L</name>
    <!-- network, access and payment windows: the views -->
    <message>
        <source>Norvane Tunnel — My Networks</source>
        <translation>Norvane Tunnel — Мои сети</translation>
    </message>
    <message>
        <source>My networks</source>
        <translation>Мои сети</translation>
    </message>
    <message>
        <source>My Networks</source>
        <translation>Мои сети</translation>
    </message>
    <message>
        <source>A network is your own group of devices: they see each other by name, and nobody else gets in. Invite a device with a QR code or a link.</source>
        <translation>Сеть — это ваша группа устройств: они видят друг друга по имени, а посторонние не попадут. Пригласите устройство QR-кодом или ссылкой.</translation>
    </message>
    <message>
        <source>Create a network</source>
        <translation>Создать сеть</translation>
    </message>
    <message>
        <source>Name, e.g. family</source>
        <translation>Название, например «семья»</translation>
    </message>
    <message>
        <source>Only my devices — the internet as usual</source>
        <translation>Только мои устройства — интернет как обычно</translation>
    </message>
    <message>
        <source>My devices and the internet through the VPN</source>
        <translation>Мои устройства и интернет через VPN</translation>
    </message>
    <message>
        <source>Create</source>
        <translation>Создать</translation>
    </message>
    <message>
        <source>You have no networks yet.</source>
        <translation>У вас пока нет сетей.</translation>
    </message>
    <message>
        <source>Invite device</source>
        <translation>Пригласить</translation>
    </message>
    <message>
        <source>Rename</source>
        <translation>Переименовать</translation>
    </message>
    <message>
        <source>Delete</source>
        <translation>Удалить</translation>
    </message>
    <message>
        <source>This device is in it</source>
        <translation>Это устройство входит в сеть</translation>
    </message>
    <message>
        <source>This device is not in it</source>
        <translation>Это устройство не входит в сеть</translation>
    </message>
    <message>
        <source>This device is set to use it; the service does not count it yet</source>
        <translation>Это устройство настроено на эту сеть; сервис его пока не учитывает</translation>
    </message>
    <message>
        <source>The service counts this device, but it does not use the network</source>
        <translation>Сервис учитывает это устройство, но оно не пользуется сетью</translation>
    </message>
    <message>
        <source>Remove this device</source>
        <translation>Убрать это устройство</translation>
    </message>
    <message>
        <source>Invite to %@</source>
        <translation>Приглашение в %@</translation>
    </message>
    <message>
        <source>Whose device, e.g. mum's phone</source>
        <translation>Чьё устройство, например «телефон мамы»</translation>
    </message>
    <message>
        <source>Make invite</source>
        <translation>Создать приглашение</translation>
    </message>
    <message>
        <source>Delete “%@”?</source>
        <translation>Удалить «%@»?</translation>
    </message>
    <message>
        <source>Its devices will no longer see each other through it. This cannot be undone.</source>
        <translation>Её устройства больше не будут видеть друг друга через неё. Это нельзя отменить.</translation>
    </message>
    <message>
        <source>Scan this with the other device's camera, or send it the link.</source>
        <translation>Отсканируйте код камерой другого устройства или отправьте ему ссылку.</translation>
    </message>
    <message>
        <source>Scan this with the other device's camera, or send it the link. Valid until %@.</source>
        <translation>Отсканируйте код камерой другого устройства или отправьте ему ссылку. Действует до %@.</translation>
    </message>
    <message>
        <source>Copy link</source>
        <translation>Копировать ссылку</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Закрыть</translation>
    </message>
    <message>
        <source>Norvane Tunnel — Manage Access</source>
        <translation>Norvane Tunnel — Управление доступом</translation>
    </message>
    <message>
        <source>Manage Access</source>
        <translation>Управление доступом</translation>
    </message>
    <message>
        <source>Your devices</source>
        <translation>Ваши устройства</translation>
    </message>
    <message>
        <source>This device</source>
        <translation>Это устройство</translation>
    </message>
    <message>
        <source>online now</source>
        <translation>сейчас в сети</translation>
    </message>
    <message>
        <source>last seen %@</source>
        <translation>был в сети %@</translation>
    </message>
    <message>
        <source>Revoked</source>
        <translation>Отозван</translation>
    </message>
    <message>
        <source>Lost a device? Send its ten characters to support and it will be cut off.</source>
        <translation>Потеряли устройство? Отправьте его десять символов в поддержку, и оно будет отключено.</translation>
    </message>
    <message>
        <source>No devices</source>
        <translation>Устройств нет</translation>
    </message>
    <message>
        <source>%@h</source>
        <translation>%@ ч</translation>
    </message>
    <message>
        <source>%@d</source>
        <translation>%@ дн.</translation>
    </message>
    <message>
        <source>This device signed in with a password or Google rather than its own key, so it is not listed. To list it, turn on “Sign in with device key” in Settings, then sign out and sign in again.</source>
        <translation>Это устройство вошло по паролю или через Google, а не своим ключом, поэтому его нет в списке. Чтобы оно появилось, включите «Входить ключом устройства» в настройках, затем выйдите и войдите снова.</translation>
    </message>
    <message>
        <source>Guests</source>
        <translation>Гости</translation>
    </message>
    <message>
        <source>No guests</source>
        <translation>Гостей нет</translation>
    </message>
    <message>
        <source>expires %@</source>
        <translation>истекает %@</translation>
    </message>
    <message>
        <source>Revoke</source>
        <translation>Отозвать</translation>
    </message>
    <message>
        <source>Pending invites</source>
        <translation>Ожидающие приглашения</translation>
    </message>
    <message>
        <source>No pending invites</source>
        <translation>Нет ожидающих приглашений</translation>
    </message>
    <message>
        <source>grants %1$@ — redeem by %2$@</source>
        <translation>даёт %1$@ — активировать до %2$@</translation>
    </message>
    <message>
        <source>Norvane Tunnel — Share Access</source>
        <translation>Norvane Tunnel — Поделиться доступом</translation>
    </message>
    <message>
        <source>Share Access</source>
        <translation>Поделиться доступом</translation>
    </message>
    <message>
        <source>Creates a single-use invite. The other device generates its own key — you never see or send a private key.</source>
        <translation>Создаёт одноразовое приглашение. Другое устройство создаёт свой ключ — вы никогда не видите и не отправляете закрытый ключ.</translation>
    </message>
    <message>
        <source>whose device is this?</source>
        <translation>чьё это устройство?</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Имя</translation>
    </message>
    <message>
        <source>Duration</source>
        <translation>Срок</translation>
    </message>
    <message>
        <source>Pay from</source>
        <translation>Оплата из</translation>
    </message>
    <message>
        <source>Wallet</source>
        <translation>Кошелёк</translation>
    </message>
    <message>
        <source>My remaining VPN</source>
        <translation>Моё оставшееся время VPN</translation>
    </message>
    <message>
        <source>Copy Invite Link</source>
        <translation>Копировать ссылку</translation>
    </message>
    <message>
        <source>Redeem before: %@</source>
        <translation>Активировать до: %@</translation>
    </message>
    <message>
        <source>Manage Access…</source>
        <translation>Управление доступом…</translation>
    </message>
    <message>
        <source>Extend from wallet</source>
        <translation>Продлить из кошелька</translation>
    </message>
    <message>
        <source>Generate Invite</source>
        <translation>Создать приглашение</translation>
    </message>
    <message>
        <source>Extend your VPN by %@?</source>
        <translation>Продлить ваш VPN на %@?</translation>
    </message>
    <message>
        <source>Share %@ with “%@”?</source>
        <translation>Открыть доступ на %@ для «%@»?</translation>
    </message>
    <message>
        <source>%@ will be taken from your wallet. Balance: %@.</source>
        <translation>С кошелька будет списано %@. Баланс: %@.</translation>
    </message>
    <message>
        <source>Norvane Tunnel — Pay</source>
        <translation>Norvane Tunnel — Оплата</translation>
    </message>
    <message>
        <source>Pay</source>
        <translation>Оплата</translation>
    </message>
    <message>
        <source>Your access</source>
        <translation>Ваш доступ</translation>
    </message>
    <message>
        <source>Wallet: %@</source>
        <translation>Кошелёк: %@</translation>
    </message>
    <message>
        <source>Payments are not enabled on this server yet.</source>
        <translation>Платежи на этом сервере пока не включены.</translation>
    </message>
    <message>
        <source>Sign in with an account to pay</source>
        <translation>Войдите в аккаунт, чтобы платить</translation>
    </message>
    <message>
        <source>What to buy</source>
        <translation>Что купить</translation>
    </message>
    <message>
        <source>Buy time</source>
        <translation>Купить время</translation>
    </message>
    <message>
        <source>Add money</source>
        <translation>Пополнить</translation>
    </message>
    <message>
        <source>Pack</source>
        <translation>Пакет</translation>
    </message>
    <message>
        <source>Amount</source>
        <translation>Сумма</translation>
    </message>
    <message>
        <source>Pay with</source>
        <translation>Способ оплаты</translation>
    </message>
    <message>
        <source>Start over</source>
        <translation>Начать заново</translation>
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
    <message>
        <source>nv-client ended %d times in a row before it connected, without a message. Connect to try again</source>
        <translation>nv-client несколько раз подряд завершался, не успев подключиться (запусков: %d), и ничего не сообщил. Подключитесь, чтобы попробовать снова</translation>
    </message>
    <message>
        <source>nv-client ended %d times in a row before it connected. Its last message: %@</source>
        <translation>nv-client несколько раз подряд завершался, не успев подключиться (запусков: %d). Его последнее сообщение: %@</translation>
    </message>
    <message>
        <source>traffic NOT protected</source>
        <translation>трафик НЕ защищён</translation>
    </message>
    <message>
        <source>The server does not use TLS on this port: turn TLS off in Settings, under Advanced</source>
        <translation>Сервер не использует TLS на этом порту: выключите TLS в Настройках, в разделе «Дополнительно»</translation>
    </message>
    <message>
        <source>The server address leads to a web server, not the tunnel server: check the Server address in Settings</source>
        <translation>Адрес сервера ведёт на веб-сервер, а не на сервер туннеля: проверьте адрес сервера в Настройках</translation>
    </message>
    <message>
        <source>The server uses another obfuscation: choose its Obfs in Settings, under Advanced</source>
        <translation>Сервер использует другую обфускацию: выберите её (Obfs) в Настройках, в разделе «Дополнительно»</translation>
    </message>
    <message>
        <source>The server speaks the tunnel differently: check Transport and Obfs in Settings, under Advanced</source>
        <translation>Сервер работает с туннелем иначе: проверьте Transport и Obfs в Настройках, в разделе «Дополнительно»</translation>
    </message>
    <message>
        <source>The server closed the sign-in: the key in Settings may be out of date. Sign out and sign in again</source>
        <translation>Сервер закрыл вход: ключ в Настройках, возможно, устарел. Выйдите из аккаунта и войдите снова</translation>
    </message>
    <message>
        <source>The server does not answer the sign-in: check the Server address and port in Settings</source>
        <translation>Сервер не отвечает на вход: проверьте адрес и порт сервера в Настройках</translation>
    </message>
    <message>
        <source>The server at this address is not the REALITY server these settings name. Check the public key and server name in Settings, under Advanced</source>
        <translation>Сервер по этому адресу — не тот сервер REALITY, который указан в настройках. Проверьте открытый ключ и имя сервера в Настройках, в разделе «Дополнительно»</translation>
    </message>
    <message>
        <source>The server at this address ended the REALITY handshake: it does not serve REALITY there. Check the server address, or choose the server&apos;s transport in Settings, under Advanced</source>
        <translation>Сервер по этому адресу прервал рукопожатие REALITY: он не обслуживает там REALITY. Проверьте адрес сервера или выберите транспорт сервера в Настройках, в разделе «Дополнительно»</translation>
    </message>
    <message>
        <source>Nothing answers at the server address (connection refused). Check the server address and port</source>
        <translation>По адресу сервера никто не отвечает (соединение отклонено). Проверьте адрес и порт сервера</translation>
    </message>
    <message>
        <source>The server did not answer in time. Check the server address and port, and this computer&apos;s connection</source>
        <translation>Сервер не ответил вовремя. Проверьте адрес и порт сервера, а также подключение этого компьютера</translation>
    </message>
    <message>
        <source>Account</source>
        <translation>Аккаунт</translation>
    </message>
    <message>
        <source>App</source>
        <translation>Приложение</translation>
    </message>
    <message>
        <source>Approve New Device…</source>
        <translation>Одобрить новое устройство…</translation>
    </message>
    <message>
        <source>Bypass profile</source>
        <translation>Профиль обхода</translation>
    </message>
    <message>
        <source>Bypass profile: %@</source>
        <translation>Профиль обхода: %@</translation>
    </message>
    <message>
        <source>Bypassed now (%d)</source>
        <translation>Сейчас в обход (%d)</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Подключить</translation>
    </message>
    <message>
        <source>Connected — no internet past the server</source>
        <translation>Подключено — за сервером нет интернета</translation>
    </message>
    <message>
        <source>Disconnect and Quit</source>
        <translation>Отключить и выйти</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Отключить</translation>
    </message>
    <message>
        <source>Edit Profiles…</source>
        <translation>Изменить профили…</translation>
    </message>
    <message>
        <source>Fleet Console…</source>
        <translation>Консоль парка…</translation>
    </message>
    <message>
        <source>Install %@ and restart</source>
        <translation>Установить %@ и перезапустить</translation>
    </message>
    <message>
        <source>Installing %@…</source>
        <translation>Установка %@…</translation>
    </message>
    <message>
        <source>Internet via this network</source>
        <translation>Интернет через эту сеть</translation>
    </message>
    <message>
        <source>I Have an Invite…</source>
        <translation>У меня есть приглашение…</translation>
    </message>
    <message>
        <source>Leave Network…</source>
        <translation>Покинуть сеть…</translation>
    </message>
    <message>
        <source>My Networks…</source>
        <translation>Мои сети…</translation>
    </message>
    <message>
        <source>My address: %@</source>
        <translation>Мой адрес: %@</translation>
    </message>
    <message>
        <source>Network connected</source>
        <translation>Сеть подключена</translation>
    </message>
    <message>
        <source>Networks (%d)</source>
        <translation>Сети (%d)</translation>
    </message>
    <message>
        <source>Networks</source>
        <translation>Сети</translation>
    </message>
    <message>
        <source>Networks: %@</source>
        <translation>Сети: %@</translation>
    </message>
    <message>
        <source>Nothing yet</source>
        <translation>Пока ничего</translation>
    </message>
    <message>
        <source>Pay…</source>
        <translation>Оплатить…</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Выйти</translation>
    </message>
    <message>
        <source>Reconnecting — traffic NOT protected</source>
        <translation>Переподключение — трафик НЕ защищён</translation>
    </message>
    <message>
        <source>SOCKS → %@</source>
        <translation>SOCKS → %@</translation>
    </message>
    <message>
        <source>SOCKS → %@ (set it by hand)</source>
        <translation>SOCKS → %@ (задайте вручную)</translation>
    </message>
    <message>
        <source>Settings…</source>
        <translation>Настройки…</translation>
    </message>
    <message>
        <source>Share Access…</source>
        <translation>Поделиться доступом…</translation>
    </message>
    <message>
        <source>Logs…</source>
        <translation>Журнал…</translation>
    </message>
    <message>
        <source>Managed Routes…</source>
        <translation>Управляемые маршруты…</translation>
    </message>
    <message>
        <source>Sign In…</source>
        <translation>Войти…</translation>
    </message>
    <message>
        <source>Sign Out</source>
        <translation>Выйти из аккаунта</translation>
    </message>
    <message>
        <source>Start at Login</source>
        <translation>Запускать при входе</translation>
    </message>
    <message>
        <source>Support Chat…</source>
        <translation>Чат поддержки…</translation>
    </message>
    <message>
        <source>The server is full right now — retrying</source>
        <translation>Сервер сейчас переполнен — повторяем</translation>
    </message>
    <message>
        <source>Server not answering — retrying</source>
        <translation>Сервер не отвечает — повторяем</translation>
    </message>
    <message>
        <source>Server refuses the connection — retrying</source>
        <translation>Сервер отклоняет подключение — повторяем</translation>
    </message>
    <message>
        <source>The Norvane server is not answering</source>
        <translation>Сервер Norvane не отвечает</translation>
    </message>
    <message>
        <source>Connections through the proxy fail until the server answers again. Norvane Tunnel keeps trying and shows Connected once it does.</source>
        <translation>Соединения через прокси не проходят, пока сервер не ответит снова. Norvane Tunnel продолжает попытки и покажет «Подключено», как только он ответит.</translation>
    </message>
    <message>
        <source>This version is no longer supported — download %@…</source>
        <translation>Эта версия больше не поддерживается — скачать %@…</translation>
    </message>
    <message>
        <source>This version is no longer supported — install %@ and restart</source>
        <translation>Эта версия больше не поддерживается — установить %@ и перезапустить</translation>
    </message>
    <message>
        <source>Time to update to %@ — download…</source>
        <translation>Пора обновиться до %@ — скачать…</translation>
    </message>
    <message>
        <source>Time to update to %@ — install and restart</source>
        <translation>Пора обновиться до %@ — установить и перезапустить</translation>
    </message>
    <message>
        <source>Update available: %@ — download…</source>
        <translation>Доступно обновление: %@ — скачать…</translation>
    </message>
    <message>
        <source>internet</source>
        <translation>интернет</translation>
    </message>
    <message>
        <source>connected</source>
        <translation>подключена</translation>
    </message>
    <message>
        <source>plain VPN</source>
        <translation>обычный VPN</translation>
    </message>
    <message>
        <source>Quit NorvaneTunnel</source>
        <translation>Завершить NorvaneTunnel</translation>
    </message>
    <message>
        <source>Edit</source>
        <translation>Правка</translation>
    </message>
    <message>
        <source>Redo</source>
        <translation>Повторить</translation>
    </message>
    <message>
        <source>Cut</source>
        <translation>Вырезать</translation>
    </message>
    <message>
        <source>Paste</source>
        <translation>Вставить</translation>
    </message>
    <message>
        <source>Select All</source>
        <translation>Выделить всё</translation>
    </message>
    <message>
        <source>Approve New Device</source>
        <translation>Одобрить новое устройство</translation>
    </message>
    <message>
        <source>Enter the code shown on the new device.</source>
        <translation>Введите код, показанный на новом устройстве.</translation>
    </message>
    <message>
        <source>Approve</source>
        <translation>Одобрить</translation>
    </message>
    <message>
        <source>Code</source>
        <translation>Код</translation>
    </message>
    <message>
        <source>Device approved</source>
        <translation>Устройство одобрено</translation>
    </message>
    <message>
        <source>It can now connect with its own key.</source>
        <translation>Теперь оно может подключаться своим ключом.</translation>
    </message>
    <message>
        <source>Could not approve the device</source>
        <translation>Не удалось одобрить устройство</translation>
    </message>
    <message>
        <source>Norvane Tunnel must be updated</source>
        <translation>Norvane Tunnel нужно обновить</translation>
    </message>
    <message>
        <source>This version is no longer supported. Install %@ from the menu bar.</source>
        <translation>Эта версия больше не поддерживается. Установите %@ из строки меню.</translation>
    </message>
    <message>
        <source>The update was not installed</source>
        <translation>Обновление не установлено</translation>
    </message>
    <message>
        <source>Download manually</source>
        <translation>Скачать вручную</translation>
    </message>
    <message>
        <source>This invite link was not opened</source>
        <translation>Ссылка-приглашение не открыта</translation>
    </message>
    <message>
        <source>The link names a coordination server that is not https: %@</source>
        <translation>Ссылка указывает сервер координации без https: %@</translation>
    </message>
    <message>
        <source>Norvane Tunnel is running in the notification area.</source>
        <translation>Norvane Tunnel работает в области уведомлений.</translation>
    </message>
    <message>
        <source>Norvane Tunnel — Support Chat</source>
        <translation>Norvane Tunnel — Чат поддержки</translation>
    </message>
    <message>
        <source>Norvane Tunnel — Logs</source>
        <translation>Norvane Tunnel — Журнал</translation>
    </message>
    <message>
        <source>Norvane Tunnel — Managed Routes</source>
        <translation>Norvane Tunnel — Управляемые маршруты</translation>
    </message>
    <message>
        <source>Access lists are not available right now. Try again in a minute.</source>
        <translation>Списки доступа сейчас недоступны. Попробуйте через минуту.</translation>
    </message>
    <message>
        <source>This server does not manage shared access.</source>
        <translation>Этот сервер не поддерживает управление общим доступом.</translation>
    </message>
    <message>
        <source>The server cannot take access away right now. Try again in a minute.</source>
        <translation>Сервер сейчас не может отозвать доступ. Попробуйте через минуту.</translation>
    </message>
    <message>
        <source>Not enough wallet balance. Open Pay to add money.</source>
        <translation>Недостаточно средств в кошельке. Пополните его в окне «Оплата».</translation>
    </message>
    <message>
        <source>never expires</source>
        <translation>бессрочно</translation>
    </message>
    <message>
        <source>Payment received. Thank you!</source>
        <translation>Оплата получена. Спасибо!</translation>
    </message>
    <message>
        <source>Sign In to Connect…</source>
        <translation>Войти, чтобы подключиться…</translation>
    </message>
    <message>
        <source>Quit and Keep the Tunnel Running</source>
        <translation>Выйти, оставив туннель работать</translation>
    </message>
    <message>
        <source>Only a device signed in with its own key can approve another. Turn on “Sign in with device key” in Settings, then sign out and sign in again — or sign in on the new device with your password.</source>
        <translation>Одобрять другие устройства может только устройство, вошедшее своим ключом. Включите «Входить ключом устройства» в настройках, затем выйдите и войдите снова — или войдите на новом устройстве с паролем.</translation>
    </message>
    <message>
        <source>Per-site usage is kept in TUN mode only; in SOCKS mode the rates above count all traffic.</source>
        <translation>Статистика по сайтам ведётся только в режиме TUN; в режиме SOCKS скорости выше учитывают весь трафик.</translation>
    </message>
    <message>
        <source>Per-site usage is kept in TUN mode only, so in SOCKS mode there is nothing to suggest from. Switch to TUN mode in Settings, use it for a while and ask again.</source>
        <translation>Статистика по сайтам ведётся только в режиме TUN, поэтому в режиме SOCKS советовать не из чего. Включите режим TUN в настройках, поработайте через VPN и спросите снова.</translation>
    </message>
    <message>
        <source>This is not a domain name. Type one like ozon.ru</source>
        <translation>Это не доменное имя. Введите, например, ozon.ru</translation>
    </message>
    <message>
        <source>The server sent this request on to another address (%@); it was not followed.</source>
        <translation>Сервер перенаправил запрос на другой адрес (%@); перенаправление не выполнено.</translation>
    </message>
    <message>
        <source>The server's VPN config is not usable (%@); the saved one is kept</source>
        <translation>Настройки VPN от сервера непригодны (%@); сохранены прежние</translation>
    </message>
    <message>
        <source>Too long: at most %@ characters.</source>
        <translation>Слишком длинно: не больше %@ символов.</translation>
    </message>
    <message>
        <source>The service added the network “%@” to this invite, which you did not choose. The invite was cancelled; choose that network to share it.</source>
        <translation>Сервис добавил к приглашению сеть «%@», которую вы не выбирали. Приглашение отменено; чтобы поделиться этой сетью, выберите её.</translation>
    </message>
    <message>
        <source>Switch to “%@”?</source>
        <translation>Переключиться на «%@»?</translation>
    </message>
    <message>
        <source>The tunnel reconnects to change the network: open connections drop.</source>
        <translation>Чтобы сменить сеть, туннель переподключится: открытые соединения оборвутся.</translation>
    </message>
    <message>
        <source>Switch Network</source>
        <translation>Сменить сеть</translation>
    </message>
    <message>
        <source>You have not bought VPN time yet.</source>
        <translation>Вы ещё не покупали время VPN.</translation>
    </message>
    <message>
        <source>VPN time paid until %@</source>
        <translation>VPN оплачен до %@</translation>
    </message>
    <message>
        <source>Finish paying in your browser.</source>
        <translation>Завершите оплату в браузере.</translation>
    </message>
    <message>
        <source>redeem by %@</source>
        <translation>активировать до %@</translation>
    </message>
    <message>
        <source>Cancel the invite for “%@”?</source>
        <translation>Отменить приглашение для «%@»?</translation>
    </message>
    <message>
        <source>Its link stops working at once.</source>
        <translation>Его ссылка сразу перестанет работать.</translation>
    </message>
    <message>
        <source>Cancel Invite</source>
        <translation>Отменить приглашение</translation>
    </message>
    <message>
        <source>Cancel…</source>
        <translation>Отменить…</translation>
    </message>
    <message>
        <source>“%@” is not a site address. Type one like %@.</source>
        <translation>«%@» — не адрес сайта. Введите адрес вида %@.</translation>
    </message>
    <message>
        <source>The password needs at least %@ characters.</source>
        <translation>Пароль должен быть не короче %@ символов.</translation>
    </message>
    <message>
        <source>This e-mail already has an account. Sign in instead.</source>
        <translation>С этим e-mail уже есть аккаунт. Войдите в него.</translation>
    </message>
    <message>
        <source>Enter an e-mail and a password of at least 6 characters.</source>
        <translation>Введите e-mail и пароль не короче 6 символов.</translation>
    </message>
    <message>
        <source>Link copied ✓</source>
        <translation>Ссылка скопирована ✓</translation>
    </message>
    <message>
        <source>Profile actions</source>
        <translation>Действия с профилем</translation>
    </message>
    <message>
        <source>Wrong macOS administrator password — this is your Mac login, not your VPN account</source>
        <translation>Неверный пароль администратора macOS — это пароль входа в Mac, а не от VPN-аккаунта</translation>
    </message>
    <message>
        <source>Wrong administrator password — use the password you log in to %@ with, not your VPN account's</source>
        <translation>Неверный пароль администратора — нужен пароль, с которым вы входите в %@, а не пароль VPN-аккаунта</translation>
    </message>
    <message>
        <source>This desktop has no window for its proxy settings. While connected, its system proxy is already set to SOCKS5 %@; disconnecting turns it off.</source>
        <translation>На этом рабочем столе нет окна настроек прокси. Пока VPN подключён, системный прокси уже указывает на SOCKS5 %@; при отключении он выключается.</translation>
    </message>
    <message>
        <source>the disk is full</source>
        <translation>диск заполнен</translation>
    </message>
    <message>
        <source>the folder cannot be written to</source>
        <translation>в папку нельзя записать</translation>
    </message>
    <message>
        <source>Your settings could not be read and were reset to defaults.</source>
        <translation>Не удалось прочитать настройки, они сброшены к исходным.</translation>
    </message>
    <message>
        <source>Your settings could not be read and were reset to defaults. The damaged file was kept as %@.</source>
        <translation>Не удалось прочитать настройки, они сброшены к исходным. Повреждённый файл сохранён как %@.</translation>
    </message>
    <message>
        <source>Your settings file was damaged; the last saved copy is in use.</source>
        <translation>Файл настроек был повреждён; используется последняя сохранённая копия.</translation>
    </message>
    <message>
        <source>Your settings file was damaged; the last saved copy is in use. The damaged file was kept as %@.</source>
        <translation>Файл настроек был повреждён; используется последняя сохранённая копия. Повреждённый файл сохранён как %@.</translation>
    </message>
    <message>
        <source>Not saved: %@. The setting shows what is stored.</source>
        <translation>Не сохранено: %@. Показано то, что сохранено.</translation>
    </message>
    <message>
        <source>Settings could not be read</source>
        <translation>Не удалось прочитать настройки</translation>
    </message>
    <message>
        <source>traffic held by the kill switch</source>
        <translation>«Блокировка без VPN» не выпускает трафик</translation>
    </message>
    <message>
        <source>Connect, then Disconnect, to release it</source>
        <translation>снимается подключением и отключением</translation>
    </message>
    <message>
        <source>The server uses TLS on this port: turn TLS on in Settings, under Advanced</source>
        <translation>Сервер использует TLS на этом порту: включите TLS в Настройках, в разделе «Дополнительно»</translation>
    </message>
    <message>
        <source>The server takes WebSocket on this port: choose WS as the Transport in Settings, under Advanced</source>
        <translation>Сервер принимает WebSocket на этом порту: выберите WS в поле «Транспорт» в Настройках, в разделе «Дополнительно»</translation>
    </message>
    <message>
        <source>The server speaks HTTP/2 on this port: choose HTTP2 as the Transport in Settings, under Advanced</source>
        <translation>Сервер работает по HTTP/2 на этом порту: выберите HTTP2 в поле «Транспорт» в Настройках, в разделе «Дополнительно»</translation>
    </message>
    <message>
        <source>The server ended the HTTP/2 request: check the Server address and the Transport in Settings</source>
        <translation>Сервер прервал запрос HTTP/2: проверьте адрес сервера и транспорт в Настройках</translation>
    </message>
    <message>
        <source>The server asks for a client certificate, which this app does not send: check the Server address in Settings</source>
        <translation>Сервер требует сертификат клиента, которого это приложение не отправляет: проверьте адрес сервера в Настройках</translation>
    </message>
    <message>
        <source>The server did not complete the REALITY handshake: the public key, short ID or server name in Settings may not be the server&apos;s. Sign out and sign in again</source>
        <translation>Сервер не завершил рукопожатие REALITY: открытый ключ, короткий ID или имя сервера в Настройках, возможно, не совпадают с серверными. Выйдите из аккаунта и войдите снова</translation>
    </message>
    <message>
        <source>The server stopped answering in time: the network path to it may be down, or it is slow. The app keeps trying</source>
        <translation>Сервер перестал вовремя отвечать: сетевой путь к нему, возможно, оборван, или сервер медленный. Приложение продолжает попытки</translation>
    </message>
    <message>
        <source>There is no way to the server from this network. Check this computer&apos;s connection</source>
        <translation>Из этой сети нет пути к серверу. Проверьте подключение этого компьютера</translation>
    </message>
    <message>
        <source>The server&apos;s name cannot be found. Check the Server address in Settings and this computer&apos;s connection</source>
        <translation>Имя сервера не находится. Проверьте адрес сервера в Настройках и подключение этого компьютера</translation>
    </message>
    <message>
        <source>Another program already holds %@, where the SOCKS proxy listens: change SOCKS listen in Settings, or quit that program</source>
        <translation>Адрес %@, на котором слушает SOCKS-прокси, уже занят другой программой: измените адрес SOCKS в Настройках или закройте ту программу</translation>
    </message>
    <message>
        <source>The SOCKS port is taken by another program</source>
        <translation>Порт SOCKS занят другой программой</translation>
    </message>
</context>
</TS>
