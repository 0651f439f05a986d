// Demo script: keeps the window caption in step with the patching run.
var titles = require('lib/titles.js');
var signalsSeen = 0;

function OnEvent(name) {
    signalsSeen++;
    if (typeof mainWindow === 'undefined') {
        return;
    }
    if (name === 'LOCKUI') {
        mainWindow.title = titles.busy;
    } else if (name === 'COMPLETE') {
        mainWindow.title = titles.done;
    } else if (name === 'FAILED') {
        mainWindow.title = titles.failed;
    }
}
