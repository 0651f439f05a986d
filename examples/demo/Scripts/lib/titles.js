// Window captions used by main.js; the last expression is what require() returns.
var DemoTitles = {
    busy: 'Vesk Demo - patching...',
    done: 'Vesk Demo - ready to play',
    failed: 'Vesk Demo - patching failed'
};
DemoTitles;
