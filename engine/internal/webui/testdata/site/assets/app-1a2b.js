console.log("\u00e9 巢芽");
