// Last file: every screen has registered itself; start the page.
startPage();
