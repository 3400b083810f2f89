/*
 * Checks the message vocabulary of LogMess and how BaseLogModel::messageText uses it. A table of
 * 176 rows pins the exact text of each known code, through both the dictionary and the model. A
 * scan of every quint16 code requires all others to show the unknown-code text with their number,
 * with 0 showing a null string. A last case checks that codes sharing one text each keep their own
 * entry, and that double spaces and quotes survive as written.
 */
#include <QtTest>

#include "journal/baselogmodel.h"
#include "journal/logmess.h"

class TestLogMess : public QObject
{
    Q_OBJECT

private slots:
    void texts_data();
    void texts();
    void everyOtherCodeIsUnknown();
    void sharedTextsKeepTheirOwnEntries();
};

// One row per known code, 176 in all, the same number everyOtherCodeIsUnknown expects from
// count(). A code added to the dictionary therefore needs a row here and a new count there. Texts
// must match character for character.
void TestLogMess::texts_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    QTest::newRow("3") << 3 << QStringLiteral("УОО включено");
    QTest::newRow("5") << 5 << QStringLiteral("УОО выключено");
    QTest::newRow("7") << 7 << QStringLiteral("Постановка под охрану (кнопка)");
    QTest::newRow("9") << 9 << QStringLiteral("Снятие с охраны (кнопка)");
    QTest::newRow("11") << 11 << QStringLiteral("Постановка под охрану (ключ)");
    QTest::newRow("13") << 13 << QStringLiteral("Снятие с охраны (ключ)");
    QTest::newRow("14") << 14 << QStringLiteral("Постановка под охрану (форсированно)");
    QTest::newRow("15") << 15 << QStringLiteral("Снятие с охраны (форсировано)");
    QTest::newRow("16") << 16 << QStringLiteral("Постановка под охрану (оператор)");
    QTest::newRow("17") << 17 << QStringLiteral("Снятие с охраны (оператор)");
    QTest::newRow("18") << 18 << QStringLiteral("Отказ постановки под охрану");
    QTest::newRow("19") << 19 << QStringLiteral("ВЫЗОВ ТРЕВОЖНОЙ КНОПКОЙ (шлейф)");
    QTest::newRow("20") << 20 << QStringLiteral("ТРЕВОГА");
    QTest::newRow("21") << 21 << QStringLiteral("ВЫЗОВ ТРЕВОЖНОЙ КНОПКОЙ");
    QTest::newRow("22") << 22 << QStringLiteral("Нет основного питания (220В)");
    QTest::newRow("23") << 23 << QStringLiteral("Есть основное питание (220В)");
    QTest::newRow("24") << 24 << QStringLiteral("Батарея разряжена");
    QTest::newRow("25") << 25 << QStringLiteral("Батарея в норме");
    QTest::newRow("26") << 26 << QStringLiteral("Номер версии УОО");
    QTest::newRow("27") << 27 << QStringLiteral("Индикация КТС включена");
    QTest::newRow("28") << 28 << QStringLiteral("Индикация КТС выключена");
    QTest::newRow("29") << 29 << QStringLiteral("Результаты теста");
    QTest::newRow("32") << 32 << QStringLiteral("ПОЖАРНАЯ ТРЕВОГА");
    QTest::newRow("33") << 33 << QStringLiteral("Связь с КВР  восстановлена");
    QTest::newRow("34") << 34 << QStringLiteral("УО в режиме охраны");
    QTest::newRow("35") << 35 << QStringLiteral("УО в режиме без охраны");
    QTest::newRow("36") << 36 << QStringLiteral("НЕТ СВЯЗИ С КВР");
    QTest::newRow("37") << 37 << QStringLiteral("Запрос ID Ethernet");
    QTest::newRow("38") << 38 << QStringLiteral("ID Ethernet установлен");
    QTest::newRow("39") << 39 << QStringLiteral("Введен верный код с КВР");
    QTest::newRow("40") << 40 << QStringLiteral("ТРЕВОГА КВР (введен код под принуждением)");
    QTest::newRow("41") << 41 << QStringLiteral("ТРЕВОГА КВР (код не был введен)");
    QTest::newRow("42") << 42 << QStringLiteral("Регистрация УОО");
    QTest::newRow("43") << 43 << QStringLiteral("Нет связи по Ethernet");
    QTest::newRow("44") << 44 << QStringLiteral("Восстановление связи по Ethernet");
    QTest::newRow("45") << 45 << QStringLiteral("Нет связи по GPRS");
    QTest::newRow("46") << 46 << QStringLiteral("Восстановление связи GPRS");
    QTest::newRow("47") << 47 << QStringLiteral("Регистрация по GPRS");
    QTest::newRow("48") << 48 << QStringLiteral("Результат идентификации IMEI");
    QTest::newRow("49") << 49 << QStringLiteral("Результат идентификации");
    QTest::newRow("50") << 50 << QStringLiteral("Крышка УОО открыта");
    QTest::newRow("51") << 51 << QStringLiteral("Крышка УОО закрыта");
    QTest::newRow("52") << 52 << QStringLiteral("Неисправность пожарного шлейфа");
    QTest::newRow("53") << 53 << QStringLiteral("Восстановление пожарного шлейфа");
    QTest::newRow("54") << 54 << QStringLiteral("ВЫЗОВ ТРЕВОЖНОЙ КНОПКОЙ (шлейф)");
    QTest::newRow("55") << 55 << QStringLiteral("Отказ от снятия ключом");
    QTest::newRow("56") << 56 << QStringLiteral("Нестабильность основного питания");
    QTest::newRow("57") << 57 << QStringLiteral("Батарея неисправна");
    QTest::newRow("58") << 58 << QStringLiteral("Перезапуск модема");
    QTest::newRow("59") << 59 << QStringLiteral("Карта УОО установлена");
    QTest::newRow("60") << 60 << QStringLiteral("Корпус КВР открыт");
    QTest::newRow("61") << 61 << QStringLiteral("Корпус КВР закрыт");
    QTest::newRow("62") << 62 << QStringLiteral("КВР запрограммировано успешно");
    QTest::newRow("63") << 63 << QStringLiteral("Сброс пожарных шлейфов выполнен");
    QTest::newRow("75") << 75 << QStringLiteral("Отказ. Неизвестная команда");
    QTest::newRow("151") << 151 << QStringLiteral("Корпус УОО открыт");
    QTest::newRow("152") << 152 << QStringLiteral("Корпус УОО закрыт");
    QTest::newRow("153") << 153 << QStringLiteral("Неисправность пожарного шлейфа");
    QTest::newRow("154") << 154 << QStringLiteral("Восстановление пожарного шлейфа");
    QTest::newRow("155") << 155 << QStringLiteral("ВЫЗОВ ТРЕВОЖНОЙ КНОПКОЙ (шлейф)");
    QTest::newRow("156") << 156 << QStringLiteral("Отказ от снятия с охраны ключом (Режим тревоги)");
    QTest::newRow("157") << 157 << QStringLiteral("Нестабильность основного питания");
    QTest::newRow("158") << 158 << QStringLiteral("Неисправность батареи питания");
    QTest::newRow("159") << 159 << QStringLiteral("Рестарт модема GSM");
    QTest::newRow("160") << 160 << QStringLiteral("Состояние беспроводного устройства");
    QTest::newRow("161") << 161 << QStringLiteral("ТРЕВОГА (радиодатчик)");
    QTest::newRow("162") << 162 << QStringLiteral("Восстановление охранного радиодатчика");
    QTest::newRow("163") << 163 << QStringLiteral("ВЫЗОВ ТРЕВОЖНОЙ КНОПКОЙ (радиодатчик)");
    QTest::newRow("164") << 164 << QStringLiteral("Восстановление КТС (радиодатчик)");
    QTest::newRow("165") << 165 << QStringLiteral("ПОЖАР (радиодатчик)");
    QTest::newRow("166") << 166 << QStringLiteral("Восстановление пожарного радиодатчика");
    QTest::newRow("167") << 167 << QStringLiteral("ВЫЗОВ ТРЕВОЖНОЙ КНОПКОЙ (брелок)");
    QTest::newRow("168") << 168 << QStringLiteral("Восстановление КТС (брелок)");
    QTest::newRow("169") << 169 << QStringLiteral("Начало входа");
    QTest::newRow("171") << 171 << QStringLiteral("Восстановление КТС");
    QTest::newRow("172") << 172 << QStringLiteral("Неисправность пожарного шлейфа");
    QTest::newRow("174") << 174 << QStringLiteral("Перезакрытие объекта произведено");
    QTest::newRow("181") << 181 << QStringLiteral("Регистрация УОО");
    QTest::newRow("182") << 182 << QStringLiteral("Группа прибыла (ключ)");
    QTest::newRow("183") << 183 << QStringLiteral("Группа прибыла (КВР)");
    QTest::newRow("184") << 184 << QStringLiteral("Качество связи");
    QTest::newRow("185") << 185 << QStringLiteral("Тех. персонал прибыл (ключ)");
    QTest::newRow("202") << 202 << QStringLiteral("Взять под охрану (форсировано)");
    QTest::newRow("203") << 203 << QStringLiteral("Взять под охрану (ключ)");
    QTest::newRow("204") << 204 << QStringLiteral("Взять под охрану");
    QTest::newRow("205") << 205 << QStringLiteral("Взять под охрану (команда оператора)");
    QTest::newRow("207") << 207 << QStringLiteral("Снять с охраны (ключ)");
    QTest::newRow("208") << 208 << QStringLiteral("Снять с охраны");
    QTest::newRow("209") << 209 << QStringLiteral("Снять с охраны (команда оператора)");
    QTest::newRow("210") << 210 << QStringLiteral("Запрос результатов теста оборудования УО");
    QTest::newRow("214") << 214 << QStringLiteral("Включить индикацию КТС");
    QTest::newRow("215") << 215 << QStringLiteral("Выключить индикацию КТС");
    QTest::newRow("216") << 216 << QStringLiteral("Недействительный код ключа");
    QTest::newRow("401") << 401 << QStringLiteral("ВНИМАНИЕ! УОО в режиме охраны (Несоответствие с БД)");
    QTest::newRow("402") << 402 << QStringLiteral("ВНИМАНИЕ! УОО без охраны (Несоответствие с БД)");
    QTest::newRow("403") << 403 << QStringLiteral("Отказ от постановки под охрану (Недействительный ключ)");
    QTest::newRow("404") << 404 << QStringLiteral("Повторное включение УОО (рестарт)");
    QTest::newRow("405") << 405 << QStringLiteral("ВНИМАНИЕ! УОО не поставлен вовремя под охрану");
    QTest::newRow("406") << 406 << QStringLiteral("ВНИМАНИЕ! УОО не снято вовремя с охраны");
    QTest::newRow("407") << 407 << QStringLiteral("НЕТ СВЯЗИ с УОО в режиме ОХРАНЫ");
    QTest::newRow("408") << 408 << QStringLiteral("НЕТ СВЯЗИ с УОО");
    QTest::newRow("409") << 409 << QStringLiteral("Получено неизвестное извещение");
    QTest::newRow("410") << 410 << QStringLiteral("Отказ от снятия с охраны ключом");
    QTest::newRow("411") << 411 << QStringLiteral("НЕТ СВЯЗИ с КОНТРОЛИРУЕМЫМ УОО (Кнопка ТС)");
    QTest::newRow("412") << 412 << QStringLiteral("Применен заблокированный ключ");
    QTest::newRow("413") << 413 << QStringLiteral("Применен ключ находящийся в розыске");
    QTest::newRow("415") << 415 << QStringLiteral("Подмена УОО (Уник. номер)");
    QTest::newRow("417") << 417 << QStringLiteral("Подмена УОО (Версия)");
    QTest::newRow("601") << 601 << QStringLiteral("Команда постановки УОО на обслуживание");
    QTest::newRow("602") << 602 << QStringLiteral("Команда снятия УОО с обслуживания");
    QTest::newRow("603") << 603 << QStringLiteral("Команда постановки УОО на охрану");
    QTest::newRow("604") << 604 << QStringLiteral("Команда снятия УОО с охраны");
    QTest::newRow("605") << 605 << QStringLiteral("Команда произвести \"перезакрытие\"");
    QTest::newRow("606") << 606 << QStringLiteral("Команда синхронизации состояния УО");
    QTest::newRow("607") << 607 << QStringLiteral("Группа отправлена");
    QTest::newRow("608") << 608 << QStringLiteral("Доклад группы");
    QTest::newRow("609") << 609 << QStringLiteral("Снять с контроля");
    QTest::newRow("610") << 610 << QStringLiteral("УО с кнопкой тревожной сигнализации");
    QTest::newRow("611") << 611 << QStringLiteral("УО без тревожной кнопки");
    QTest::newRow("612") << 612 << QStringLiteral("УО с камерой видеонаблюдения");
    QTest::newRow("613") << 613 << QStringLiteral("УО без камеры видеонаблюдения");
    QTest::newRow("614") << 614 << QStringLiteral("УО охраняется по графику");
    QTest::newRow("615") << 615 << QStringLiteral("УО охраняется по факту");
    QTest::newRow("616") << 616 << QStringLiteral("Остановить видеотрансляцию");
    QTest::newRow("617") << 617 << QStringLiteral("Добавление УОО");
    QTest::newRow("618") << 618 << QStringLiteral("Удаление УОО");
    QTest::newRow("619") << 619 << QStringLiteral("Группа на объекте");
    QTest::newRow("620") << 620 << QStringLiteral("Принятые меры");
    QTest::newRow("621") << 621 << QStringLiteral("Добавлена карточка");
    QTest::newRow("622") << 622 << QStringLiteral("Удалена карточка");
    QTest::newRow("623") << 623 << QStringLiteral("Установлен контроль связи с УОО (Кнопка ТС)");
    QTest::newRow("624") << 624 << QStringLiteral("Снят контроль связи с УОО (Кнопка ТС)");
    QTest::newRow("625") << 625 << QStringLiteral("Синхронизировать состояние УОО с БД");
    QTest::newRow("1100") << 1100 << QStringLiteral("Медицинская тревога");
    QTest::newRow("1110") << 1110 << QStringLiteral("Пожар");
    QTest::newRow("1120") << 1120 << QStringLiteral("Вызов охраны");
    QTest::newRow("1121") << 1121 << QStringLiteral("Тревога из-за принуждения");
    QTest::newRow("1122") << 1122 << QStringLiteral("Тихий вызов охраны");
    QTest::newRow("1130") << 1130 << QStringLiteral("Тревога в зоне");
    QTest::newRow("1131") << 1131 << QStringLiteral("Тревога. Зона периметра");
    QTest::newRow("1132") << 1132 << QStringLiteral("Тревога. Внутренняя зона");
    QTest::newRow("1133") << 1133 << QStringLiteral("Тревога. 24-часовая зона");
    QTest::newRow("1134") << 1134 << QStringLiteral("Тревога. Входная зона");
    QTest::newRow("1137") << 1137 << QStringLiteral("Вскрытие датчика зоны");
    QTest::newRow("1301") << 1301 << QStringLiteral("Нет 220 В");
    QTest::newRow("1302") << 1302 << QStringLiteral("Батарея панели разряжена");
    QTest::newRow("1306") << 1306 << QStringLiteral("Панель перепрограммирована");
    QTest::newRow("1370") << 1370 << QStringLiteral("Нарушение шлейфа сигнализации");
    QTest::newRow("1381") << 1381 << QStringLiteral("Потеря связи с радиоизвещателем");
    QTest::newRow("1384") << 1384 << QStringLiteral("Разряд батареи в радиоизвещателе");
    QTest::newRow("1401") << 1401 << QStringLiteral("Снятие с охраны");
    QTest::newRow("1406") << 1406 << QStringLiteral("Отбой тревоги");
    QTest::newRow("1407") << 1407 << QStringLiteral("Снятие с охраны с сервера");
    QTest::newRow("1455") << 1455 << QStringLiteral("Не удалась автоматическая постановка");
    QTest::newRow("1570") << 1570 << QStringLiteral("Обход извещателя/зоны");
    QTest::newRow("1602") << 1602 << QStringLiteral("Периодический тест");
    QTest::newRow("3100") << 3100 << QStringLiteral("Отмена медицинской  тревоги");
    QTest::newRow("3110") << 3110 << QStringLiteral("Восстановление пожарной зоны");
    QTest::newRow("3120") << 3120 << QStringLiteral("Восстановление КТС");
    QTest::newRow("3121") << 3121 << QStringLiteral("Восстановление после принуждения");
    QTest::newRow("3122") << 3122 << QStringLiteral("Восстановление КТС");
    QTest::newRow("3130") << 3130 << QStringLiteral("Восстановление тревожной зоны");
    QTest::newRow("3131") << 3131 << QStringLiteral("Восстановление зоны периметра");
    QTest::newRow("3132") << 3132 << QStringLiteral("Восстановление внутренней зоны");
    QTest::newRow("3133") << 3133 << QStringLiteral("Восстановление 24-часовой зоны");
    QTest::newRow("3134") << 3134 << QStringLiteral("Восстановление входной зоны");
    QTest::newRow("3137") << 3137 << QStringLiteral("Восстановление после вскрытия");
    QTest::newRow("3301") << 3301 << QStringLiteral("Есть 220 В");
    QTest::newRow("3302") << 3302 << QStringLiteral("Батарея панели в норме");
    QTest::newRow("3370") << 3370 << QStringLiteral("Восстановление шлейфа сигнализации");
    QTest::newRow("3381") << 3381 << QStringLiteral("Восстановление связи с радиоизвещателем");
    QTest::newRow("3384") << 3384 << QStringLiteral("Батарея в радиоизвещателя в норме");
    QTest::newRow("3401") << 3401 << QStringLiteral("Постановка на охрану");
    QTest::newRow("3407") << 3407 << QStringLiteral("Постановка на охрану с сервера");
    QTest::newRow("3441") << 3441 << QStringLiteral("Постановка на охрану изнутри");
    QTest::newRow("3570") << 3570 << QStringLiteral("Обход извещателя/зоны отменен");
}

// Each code of the vocabulary shows its text in the message column.
void TestLogMess::texts()
{
    QFETCH(int, code);
    QFETCH(QString, text);

    LogMess dictionary;
    QCOMPARE(dictionary.text(code), text);

    // The model is built without a controller; messageText needs only the dictionary.
    BaseLogModel model(nullptr);
    // For a known code the model shows exactly the dictionary's text.
    QCOMPARE(model.messageText(code), text);
}

// Codes without an entry, including those inside the ranges, show the
// unknown-code text with their number; 0 shows nothing.
void TestLogMess::everyOtherCodeIsUnknown()
{
    LogMess dictionary;
    // The count ties this scan to the 176 rows of texts_data.
    QCOMPARE(dictionary.count(), 176);
    BaseLogModel model(nullptr);
    int unknown = 0;
    // Covers the whole quint16 range that a stored message code can take.
    for (int code = 0; code <= 65535; ++code) {
        if (dictionary.contains(code))
            continue;
        ++unknown;
        if (code == 0)
            QVERIFY(model.messageText(code).isNull());
        else
            QCOMPARE(model.messageText(code), QStringLiteral("Неизвестное извещение (%1)").arg(code));
    }
    // Every code not in the dictionary passed through the unknown branch: 65536 minus 176 known
    // codes.
    QCOMPARE(unknown, 65536 - 176);
    // Codes that sit in gaps between known ones, such as 170 between 169 and 171, or 414 and 416
    // among 413, 415 and 417, must stay unknown.
    for (int code : {1, 4, 30, 31, 64, 170, 173, 206, 211, 212, 213, 414, 416, 1441})
        QVERIFY2(!dictionary.contains(code), qPrintable(QString::number(code)));
}

void TestLogMess::sharedTextsKeepTheirOwnEntries()
{
    LogMess dictionary;
    // Each group holds codes with one shared text. Every member must be its own entry and match
    // the group's first code.
    const QList<QList<int>> groups = {{52, 153, 172}, {53, 154}, {19, 54, 155},
                                      {56, 157}, {171, 3120, 3122}, {42, 181}};
    for (const QList<int> &group : groups) {
        for (int code : group) {
            QVERIFY(dictionary.contains(code));
            QCOMPARE(dictionary.text(code), dictionary.text(group.first()));
        }
    }
    // Double spaces inside texts and the pair of double quotes around a word are kept exactly as
    // written.
    QVERIFY(dictionary.text(33).contains(QStringLiteral("КВР  восстановлена")));
    QVERIFY(dictionary.text(3100).contains(QStringLiteral("медицинской  тревоги")));
    QCOMPARE(dictionary.text(605).count(QLatin1Char('"')), 2);
}

QTEST_MAIN(TestLogMess)
#include "tst_logmess.moc"
