#include "resourcewin.h"

// Keys of key holders and staff, the key-holder dialog, SMS recipients and
// card import. The window connects the form's buttons and views to these
// slots (connectFormSignals); the dialogs and models of these parts are
// built, and their signals connected, in setupKeysAndSms().

void ResourceWin::setupKeysAndSms()
{
}

void ResourceWin::refreshKeysAndSms()
{
}

void ResourceWin::addNewUser()
{
}

void ResourceWin::addNewSmsUser()
{
}

void ResourceWin::editUser()
{
}

void ResourceWin::editSmsUser()
{
}

void ResourceWin::deleteUser()
{
}

void ResourceWin::deleteSmsUser()
{
}

void ResourceWin::deleteStuff()
{
}

void ResourceWin::acceptNewUser()
{
}

void ResourceWin::acceptNewStuff()
{
}

void ResourceWin::updateKeysTable()
{
}

void ResourceWin::updateSmsTable()
{
}

void ResourceWin::updateStuffKeysTables()
{
}

void ResourceWin::editUserClicked(QModelIndex)
{
}

void ResourceWin::importCardFromFolder()
{
}

void ResourceWin::importCardFromFile()
{
}

void ResourceWin::checkRedirectedKeys()
{
}

void ResourceWin::keyTableContextMenuRequested(QPoint)
{
}
