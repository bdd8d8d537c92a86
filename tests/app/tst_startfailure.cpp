// The box of a start that cannot go on: the reason whole and as it is, under a
// title, with one button that closes it.

#include "DialogSupport.h"

#include "app/StartFailure.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

class TestStartFailure : public QObject
{
    Q_OBJECT

private slots:
    void box_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::newRow("long path") << "/home/someone-with-a-long-name/.local/share/quillfen-client/"
                                      "quillfen_qt_shared_memory.lock: Permission denied";
        QTest::newRow("long folder name") << "/home/ann/" + QString(150, 'x') + "/quillfen-client: Permission denied";
        // A folder may be named anything; the box shows the name, never markup.
        QTest::newRow("markup in the path") << "/home/ann/<b>data</b> &amp; more/quillfen-client: Read-only file system";
    }

    void box()
    {
        QFETCH(QString, reason);
        const std::unique_ptr<QMessageBox> lp_box = StartFailure::Box(StartFailure::Message(reason));
        lp_box->show();
        QVERIFY(QTest::qWaitForWindowExposed(lp_box.get()));
        QVERIFY(GrabToFile(lp_box.get(), QString("start_failure_") + QTest::currentDataTag()));

        QCOMPARE(lp_box->windowTitle(), QString("Quillfen Client"));
        QCOMPARE(lp_box->icon(), QMessageBox::Critical);
        auto* lp_label = lp_box->findChild<QLabel*>("qt_msgbox_label");
        QVERIFY(lp_label);
        // Places to break a line may be added; they show as nothing.
        QCOMPARE(lp_label->text().remove(QChar(0x200B)), "Cannot start: " + reason);
        QCOMPARE(lp_label->textFormat(), Qt::PlainText);
        // Nothing of the text is cut: the label is as wide as its widest piece
        // that cannot be broken, and as tall as its lines need at its width.
        QVERIFY(lp_label->isVisible());
        QVERIFY2(lp_label->width() >= lp_label->minimumSizeHint().width(),
                 qPrintable(QString("%1 of %2 pixels wide").arg(lp_label->width()).arg(lp_label->minimumSizeHint().width())));
        const int l_needed = lp_label->wordWrap() ? lp_label->heightForWidth(lp_label->width()) : lp_label->sizeHint().height();
        QVERIFY2(lp_label->height() >= l_needed, qPrintable(QString("%1 of %2 pixels high").arg(lp_label->height()).arg(l_needed)));
        QVERIFY(lp_box->rect().contains(lp_label->geometry()));

        QCOMPARE(lp_box->buttons().size(), 1);
        QTest::mouseClick(lp_box->button(QMessageBox::Ok), Qt::LeftButton);
        QVERIFY(!lp_box->isVisible());
    }
};

QTEST_MAIN(TestStartFailure)
#include "tst_startfailure.moc"
